// Byte helpers for tests: hexadecimal in both directions and text as bytes.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::test {

// Takes either letter case and turns an empty string into an empty vector. Throws
// std::invalid_argument on an odd length or a non-hex character, so spaces and a 0x prefix are
// refused.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  // Checked first because the loop reads hex[i + 1].
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // "a7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

// Writes the high nibble first, in lower case.
inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tovra::test
