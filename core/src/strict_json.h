// A JSON parse for the state files that is stricter than the library's default: a key given twice
// in one object is an error instead of the last one winning. Pure; any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace tovra {

// One JSON value with nothing but white space around it, no object repeating a key, strings valid
// UTF-8. Errors: the parser's text, or "duplicate field `x`".
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace tovra
