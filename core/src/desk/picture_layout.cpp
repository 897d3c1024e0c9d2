/*
 * Computes picture sizes, makes black pictures, converts BGRA to 4:2:0 and draws the pointer, all
 * without shared state. Bad sizes come back as errors, while broken preconditions of the
 * conversion abort the process. For the pointer, pointer_patch picks an even-aligned rectangle and
 * blend_pointer draws over a BGRA copy of it; the even edges are what bgra_to_yuv demands of a
 * rectangle.
 */
#include "desk/picture_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovra::desk {
namespace {

[[noreturn]] void programming_error(const char* text) {
  std::fprintf(stderr, "bgra_to_yuv: %s\n", text);
  std::abort();
}

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

Status check_sides(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return fail("tamanho de imagem fora dos limites: " + size_text(width, height) + " (até " +
                std::to_string(kMaxPictureSide) + "x" + std::to_string(kMaxPictureSide) + ")");
  }
  return {};
}

}  // namespace

Result<size_t> yuv_picture_bytes(uint32_t width, uint32_t height) {
  if (auto ok = check_sides(width, height); !ok) return std::unexpected(ok.error());
  if (width % 2 != 0 || height % 2 != 0) {
    return fail("tamanho de imagem ímpar: " + size_text(width, height));
  }
  // Even sides make the division exact: 1920x1080 gives 3110400 bytes.
  return static_cast<size_t>(uint64_t{width} * height * 3 / 2);
}

Result<size_t> bgra_picture_bytes(uint32_t width, uint32_t height) {
  if (auto ok = check_sides(width, height); !ok) return std::unexpected(ok.error());
  return static_cast<size_t>(uint64_t{width} * height * 4);
}

// Fits both layouts, since U and V are the same 128. Nothing is checked here, so the sides must
// already be valid and even.
std::vector<uint8_t> black_yuv_picture(uint32_t width, uint32_t height) {
  const size_t luma = size_t{width} * height;
  std::vector<uint8_t> picture(luma * 3 / 2, 128);
  std::fill_n(picture.begin(), luma, uint8_t{16});
  return picture;
}

void bgra_to_yuv(PictureLayout layout, std::span<const uint8_t> source, size_t pitch,
                 uint32_t width, uint32_t height, std::span<uint8_t> dest, uint32_t dest_width,
                 uint32_t dest_height, uint32_t x, uint32_t y) {
  // An odd value among the four leaves the lowest bit set in the OR.
  if ((x | y | width | height) & 1) programming_error("medidas ímpares");
  if (uint64_t{x} + width > dest_width || uint64_t{y} + height > dest_height) {
    programming_error("retângulo fora da imagem");
  }
  const size_t luma_size = size_t{dest_width} * dest_height;
  if (dest.size() < luma_size * 3 / 2) programming_error("destino pequeno");
  // Must come before the source check, where height - 1 would wrap for an empty rectangle.
  if (width == 0 || height == 0) return;
  // The last row needs only its pixels, not a full pitch: 2x2 pixels at pitch 16 need 8 + 16 = 24
  // bytes.
  if (pitch < size_t{width} * 4 || source.size() < size_t{width} * 4 + pitch * (height - 1)) {
    programming_error("origem pequena");
  }
  uint8_t* luma = dest.data();
  uint8_t* chroma = dest.data() + luma_size;
  const size_t chroma_plane = luma_size / 4;
  const size_t chroma_stride = dest_width / 2;
  for (uint32_t i = 0; i < height / 2; ++i) {
    const uint8_t* row0 = source.data() + pitch * (2 * i);
    const uint8_t* row1 = row0 + pitch;
    uint8_t* y0 = luma + size_t{y + 2 * i} * dest_width + x;
    uint8_t* y1 = y0 + dest_width;
    const size_t chroma_row = size_t{y / 2 + i};
    for (uint32_t j = 0; j < width / 2; ++j) {
      const uint8_t* p[4] = {row0 + 8 * j, row0 + 8 * j + 4, row1 + 8 * j, row1 + 8 * j + 4};
      uint32_t sr = 0, sg = 0, sb = 0;
      uint8_t ys[4];
      for (int k = 0; k < 4; ++k) {
        const uint32_t b = p[k][0], g = p[k][1], r = p[k][2];
        // Fixed point with 16 fraction bits; 1081344 is the offset 16 plus one half for rounding.
        // Black gives 16 and white 235, so the result fits a byte without clamping.
        ys[k] = static_cast<uint8_t>((11966 * r + 40254 * g + 4064 * b + 1081344) >> 16);
        sr += r;
        sg += g;
        sb += b;
      }
      y0[2 * j] = ys[0];
      y0[2 * j + 1] = ys[1];
      y1[2 * j] = ys[2];
      y1[2 * j + 1] = ys[3];
      // The sums cover four pixels, so shifting by 18 instead of 16 also divides by 4. 33685504 is
      // 128 plus one half at that scale. The weights add up to 0, so any grey gives 128; full blue
      // gives 240 and full yellow 16, again within a byte.
      const int32_t u =
          (-6596 * int32_t(sr) - 22189 * int32_t(sg) + 28785 * int32_t(sb) + 33685504) >> 18;
      const int32_t v =
          (28785 * int32_t(sr) - 26145 * int32_t(sg) - 2640 * int32_t(sb) + 33685504) >> 18;
      if (layout == PictureLayout::nv12) {
        // A U,V pair takes two bytes for two pixels, so the pixel column x is also the byte
        // offset. In an 8x4 picture the block at (2, 2) writes bytes 42 and 43.
        uint8_t* uv = chroma + chroma_row * dest_width + x + 2 * j;
        uv[0] = static_cast<uint8_t>(u);
        uv[1] = static_cast<uint8_t>(v);
      } else {
        // Each plane has half the width and half the height. In an 8x4 picture the block at (2, 2)
        // has at = 5, so U goes to byte 37 and V to byte 45.
        const size_t at = chroma_row * chroma_stride + x / 2 + j;
        chroma[at] = static_cast<uint8_t>(u);
        chroma[chroma_plane + at] = static_cast<uint8_t>(v);
      }
    }
  }
}

PatchRect pointer_patch(int32_t pointer_x, int32_t pointer_y, uint32_t shape_width,
                        uint32_t shape_height, uint32_t width, uint32_t height) {
  auto even_down = [](int64_t v) { return v < 0 ? int64_t{0} : v & ~int64_t{1}; };
  const int64_t left = even_down(pointer_x);
  const int64_t top = even_down(pointer_y);
  // Adding 1 before rounding down rounds the exclusive end up to even: a pointer at 5 of width 4
  // ends at 9, so right is 10. The clip keeps it even only when the picture's own side is even.
  const int64_t right = std::min<int64_t>(even_down(int64_t{pointer_x} + shape_width + 1), width);
  const int64_t bottom =
      std::min<int64_t>(even_down(int64_t{pointer_y} + shape_height + 1), height);
  PatchRect rect;
  // A pointer wholly outside ends here: at -20 with width 16 both left and right become 0.
  if (left >= right || top >= bottom) return rect;
  rect.left = static_cast<uint32_t>(left);
  rect.top = static_cast<uint32_t>(top);
  rect.right = static_cast<uint32_t>(right);
  rect.bottom = static_cast<uint32_t>(bottom);
  return rect;
}

void blend_pointer(const PointerShape& shape, int32_t pointer_x, int32_t pointer_y,
                   const PatchRect& patch, std::span<uint8_t> patch_pixels) {
  if (patch.empty()) return;
  const int64_t patch_width = patch.right - patch.left;
  const int64_t patch_height = patch.bottom - patch.top;
  for (uint32_t r = 0; r < shape.height; ++r) {
    // Moves from shape to picture to patch coordinates, signed because a pointer partly off the
    // top or left starts below 0. Shape pixels outside the patch are skipped.
    const int64_t ty = int64_t{r} + pointer_y - patch.top;
    if (ty < 0 || ty >= patch_height) continue;
    for (uint32_t c = 0; c < shape.width; ++c) {
      const int64_t tx = int64_t{c} + pointer_x - patch.left;
      if (tx < 0 || tx >= patch_width) continue;
      const uint8_t* s = shape.pixels.data() + (size_t{r} * shape.width + c) * 4;
      uint8_t* t = patch_pixels.data() + (size_t(ty) * size_t(patch_width) + size_t(tx)) * 4;
      const uint32_t a = s[3];
      for (int k = 0; k < 3; ++k) {
        // Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 gives 38427 / 255 =
        // 150. Alpha 0 keeps the target exactly and 255 replaces it.
        t[k] = static_cast<uint8_t>((s[k] * a + t[k] * (255 - a) + 127) / 255);
      }
    }
  }
}

}  // namespace tovra::desk
