/*
 * Looks up environment variables and validates UTF-8 by decoding each sequence to its code point
 * and checking the result. An unset variable and one with malformed bytes both come back from
 * env_text as nullopt.
 */
#include "kit/env.h"

#include <cstdint>
#include <cstdlib>

namespace tovra {

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode scalar values.
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Bytes C0 80 decode to 0, below the two-byte minimum 0x80, and ED A0 80 to the surrogate
    // 0xD800; both are refused.
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace tovra
