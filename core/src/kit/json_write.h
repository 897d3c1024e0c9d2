// Writers of compact JSON values and of readable debug texts, appending to a caller's buffer.
// Free functions over plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::json {

// A JSON string: quotation mark and backslash escaped, \b \f \n \r \t as such, other control
// characters as \u00xx (lower-case hex), everything else as UTF-8 unescaped. Bytes that are not
// valid UTF-8 are written as U+FFFD, so the output is always valid JSON.
void write_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back to the same double: whole numbers keep ".0" (1920.0),
// magnitudes from 1e16 up and below 1e-5 in exponent form (1e16, 1e-6). NaN and infinities are
// written as null.
void write_f64(std::string& out, double value);

// The same digits as write_f64, with NaN, inf and -inf spelt out: for debug texts and error texts.
void format_f64(std::string& out, double value);

void write_u64(std::string& out, uint64_t value);
void write_i64(std::string& out, int64_t value);

// A string between quotation marks for debug texts: quotation mark, backslash, \n \r \t and \0
// escaped, other control characters as \u{x}.
void write_debug_string(std::string& out, std::string_view text);

}  // namespace tovra::json
