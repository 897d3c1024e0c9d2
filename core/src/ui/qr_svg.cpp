/*
 * Builds the pairing link as text, turns text into a QR symbol and draws a symbol as an SVG image.
 * The symbol is a square grid stored row by row, which encode_qr fills and qr_svg reads with the
 * same indexing. Drawing involves no library, so it cannot fail the way encoding can.
 */
#include "ui/qr_svg.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ui/records.h"

namespace tovra::ui {

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9" and a space becomes "%20". The 0x80 limit
// keeps a locale from passing high bytes as letters.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string pairing_link(std::string_view id, std::string_view name,
                         const std::vector<std::array<uint8_t, 4>>& addresses, uint16_t port) {
  auto dotted = [](const std::array<uint8_t, 4>& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  };
  std::string ips;
  for (const auto& address : addresses) {
    if (!ips.empty()) ips += ',';
    ips += dotted(address);
  }
  std::string first = addresses.empty() ? std::string() : dotted(addresses.front());
  return fmt::format("vantiro://pair?v=1&id={}&name={}&ip={}&ips={}&port={}", id,
                     percent_encode(first_chars(lossy_utf8(name), 20)), first, ips, port);
}

Result<QrSymbol> encode_qr(std::string_view text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  // Cleared so that the value read after a failure comes from this call.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that fits at error correction level M.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), bytes.data(), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return fail("texto longo demais para um código QR");
    return fail(fmt::format("código QR: {}", std::strerror(errno)));
  }
  QrSymbol symbol;
  symbol.size = code->width;
  symbol.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // The lowest bit of a module's byte says whether it is dark; the other bits describe its role in
  // the symbol.
  for (size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

std::string qr_svg(const QrSymbol& symbol) {
  // Four light modules on each side form the quiet zone that scanners need.
  const int modules = symbol.size + 8;
  // Rounds up, so the image is at least 200 wide with whole-number modules: 21 + 8 = 29 modules
  // give 228 / 29 = 7 and a side of 203.
  const int scale = std::max(1, (200 + modules - 1) / modules);
  const int side = modules * scale;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#FFFFFF\"/><path fill=\"#0C0E13\" "
      "d=\"",
      side);
  for (int row = 0; row < symbol.size; ++row) {
    for (int column = 0; column < symbol.size; ++column) {
      if (!symbol.dark[static_cast<size_t>(row * symbol.size + column)]) continue;
      // Each dark module is a closed square of its own, moved past the quiet zone; at scale 7 the
      // first one is "M28 28h7v7h-7z".
      out += fmt::format("M{} {}h{}v{}h-{}z", (column + 4) * scale, (row + 4) * scale, scale, scale,
                         scale);
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace tovra::ui
