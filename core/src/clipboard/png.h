// PNG files for clipboard images, through libpng. Decoding is bounded before any pixel buffer is
// made: each side at most kPngMaxSide and width × height × 4 at most the caller's limit, so a small
// file that announces a huge picture is refused without a large allocation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "clipboard/clip_content.h"
#include "kit/error.h"

namespace tovra {

inline constexpr uint32_t kPngMaxSide = 65536;

// 8-bit RGBA, no interlacing, the fastest compression, a filter chosen per row.
// "imagem com tamanho inconsistente" when the pixels are not width × height × 4 bytes.
[[nodiscard]] Result<std::vector<uint8_t>> encode_png(const clip::Image& image);

enum class PngInput {
  // A peer's image: only 8-bit RGBA is taken ("formato de imagem inesperado" otherwise).
  rgba_only,
  // A local program's image: any colour type and depth, converted to 8-bit RGBA.
  any,
};

// "imagem grande demais" past the bounds; the decoder's own text when the file is damaged.
[[nodiscard]] Result<clip::Image> decode_png(std::span<const uint8_t> file, uint64_t max_bytes,
                                             PngInput input);

}  // namespace tovra
