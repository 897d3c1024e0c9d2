// Small writers for the exact JSON text forms of the state files. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped
// (\b \f \n \r \t, others as \u00XX), every other character as UTF-8. A byte sequence that is not
// UTF-8 is written as U+FFFD, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends a finite number in the shortest decimal form that reads back to the same value, always
// with a fraction or exponent ("0.5", "1.0", "1e+20"); null when it is not finite.
void append_json_f64(std::string& out, double value);

}  // namespace tovra
