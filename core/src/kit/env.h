// Reading the process environment as the program's settings need it: a variable counts only when
// its value is valid UTF-8. Safe from any thread as long as nobody changes the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// The variable's value when it is set and valid UTF-8 (an empty value included); none otherwise.
std::optional<std::string> env_text(const char* name);

// True when the variable is set at all, whatever its value (TOVRA_DEBUG is tested this way).
bool env_present(const char* name);

bool is_valid_utf8(std::string_view text);

}  // namespace tovra
