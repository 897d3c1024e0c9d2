// The pairing QR code: the link text the phone application reads, and its QR symbol drawn as an
// SVG image. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tovra::ui {

// "vantiro://pair?v=1&id={id}&name={name}&ip={first}&ips={all, joined by ,}&port={port}", the name
// cut to 20 characters and percent-encoded (every byte but letters, digits and -._~ as %XX).
std::string pairing_link(std::string_view id, std::string_view name,
                         const std::vector<std::array<uint8_t, 4>>& addresses, uint16_t port);

// The percent-encoding of the link.
std::string percent_encode(std::string_view text);

// A QR symbol: `size` modules per side, row by row, true for dark.
struct QrSymbol {
  int size = 0;
  std::vector<bool> dark;
};

// The smallest symbol at error-correction level M that holds `text` as bytes.
[[nodiscard]] Result<QrSymbol> encode_qr(std::string_view text);

// The symbol as a square SVG image: a quiet zone of 4 modules, modules of
// max(1, ceil(200 / (size + 8))) pixels, dark "#0C0E13" on a light "#FFFFFF" background.
std::string qr_svg(const QrSymbol& symbol);

}  // namespace tovra::ui
