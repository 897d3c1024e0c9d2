// Hexadecimal digits: bytes written as lower-case pairs, and read back in either case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovra {

// Two lower-case digits per byte, in order.
std::string lower_hex(std::span<const uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c);

// Fills `out` from exactly 2 × out.size() digits of either case. False, with `out` partly written,
// when the length is another or a character is no digit.
[[nodiscard]] bool parse_hex(std::string_view text, std::span<uint8_t> out);

}  // namespace tovra
