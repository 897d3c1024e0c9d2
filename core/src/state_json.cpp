/*
 * Builds JSON text by appending to the caller's string, leaving what it already holds. Strings are
 * consumed from the front, one escape or UTF-8 sequence per pass; numbers are formatted, then
 * adjusted.
 */
#include "state_json.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "env.h"

namespace tovra {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t utf8_sequence_length(std::string_view text) {
  // Needs a non-empty `text`. The lead byte only proposes a length; is_valid_utf8 then judges
  // those bytes.
  auto byte = static_cast<uint8_t>(text[0]);
  size_t length = byte < 0x80             ? 1
                  : (byte & 0xE0) == 0xC0 ? 2
                  : (byte & 0xF0) == 0xE0 ? 3
                  : (byte & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || length > text.size()) return 0;
  return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char c = text[0];
    auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else if (byte < 0x80) {
          out += c;
        } else if (size_t length = utf8_sequence_length(text)) {
          out.append(text.substr(0, length));
          // Leaves one byte for the shared remove_prefix(1) below: a two-byte "é" drops one here
          // and one there.
          text.remove_prefix(length - 1);
        } else {
          // Replaces a single byte, so a sequence cut short after E2 82 gives two U+FFFD.
          out += "\xEF\xBF\xBD";
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::string text = fmt::format("{}", value);
  // "1" becomes "1.0", while "1e+20" stays. Infinity and NaN, which JSON cannot express, have
  // already left as null.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

}  // namespace tovra
