// UTF-8 validation shared by the JSON reader and writer. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra {

// Length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 when the bytes there
// are not one: a stray continuation byte, a truncated or overlong sequence, a surrogate, or a code
// point beyond U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t at);

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tovra
