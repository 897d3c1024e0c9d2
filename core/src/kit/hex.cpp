/*
 * Converts between bytes and hexadecimal digit pairs, high half first. parse_hex relies on
 * hex_value's -1 to spot characters that are no digits.
 */
#include "kit/hex.h"

namespace tovra {

std::string lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view text, std::span<uint8_t> out) {
  // With the length fixed here, both digit reads below stay in bounds.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "2f" gives 2 * 16 + 15 = 47.
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace tovra
