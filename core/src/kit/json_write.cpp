/*
 * Turns strings and numbers into text at the end of the caller's buffer, leaving what it already
 * holds untouched. `write_string` copies plain stretches whole and stops only for bytes that need
 * escaping or checking. `write_f64` deals with non-finite values and leaves the rest to
 * `format_f64`, which takes the shortest digits from the standard library and places the decimal
 * point itself.
 */
#include "kit/json_write.h"

#include "kit/utf8.h"

#include <charconv>
#include <cmath>

namespace tovra::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    // The run reached the end of the text, so there is no byte left to examine.
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        out += replacement;
        // Moves on by a single byte, so a valid character right after a bad byte is still found.
        // Two bad bytes in a row give two replacement characters.
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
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
        out += "\\u00";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void format_f64(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buffer[64];
  // The longest double in this form takes 24 characters, such as -1.7976931348623157e+308, so the
  // buffer suffices and the error code can be ignored.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  // The sign is written now and dropped, so the rest handles a magnitude. Minus zero comes out as
  // `-0.0`.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // At most 17 significant digits.
  char digits[24];
  size_t length = 0;
  digits[length++] = sci[0];
  // Starts at 2 to step over the point. With a single digit, as in `1e+16`, `e` is 1 and the loop
  // does not run.
  for (size_t i = 2; i < e; ++i) digits[length++] = sci[i];
  int exponent = 0;
  // `from_chars` accepts a minus sign but not a plus, which is therefore skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string_view all(digits, length);
  // The value is 0.d1d2...dn × 10^kk.
  int n = static_cast<int>(length);
  // `kk` is the place of the point within the digits. 1920 has digits `192` and `kk` 4, so one
  // zero is added: `1920.0`. 12.5 has `125` and 2: the point goes inside. 0.00125 has `125` and
  // -2: two zeros follow `0.`.
  int kk = exponent + 1;
  if (all == "0") {
    out += "0.0";
  } else if (kk >= n && kk <= 16) {
    out += all;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += all.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += all.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += all;
  } else {
    out += all[0];
    if (n > 1) {
      out += '.';
      out += all.substr(1);
    }
    out += 'e';
    write_i64(out, kk - 1);
  }
}

// JSON has no notation for NaN or infinity.
void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  format_f64(out, value);
}

void write_u64(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

void write_i64(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Works byte by byte and passes bytes from 0x80 up through unchecked, so unlike `write_string` it
// does not repair invalid UTF-8.
void write_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex_digits[c >> 4];
          out += hex_digits[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace tovra::json
