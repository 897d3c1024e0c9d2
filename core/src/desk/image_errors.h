// The error texts and debug lines of the picture code (capture, encoder, decoder, virtual
// desktops). A failed call becomes one Portuguese sentence naming the step and the code:
// "falhou ao {step}: código 0x{code}, "{message}"" (or without the message when the library has
// none), the code as its 32-bit pattern in eight upper-case hexadecimal digits (-22 is
// 0xFFFFFFEA); the step is an infinitive phrase with the library call in parentheses, for example
// "abrir o codificador (avcodec_open2)". "[imagem] " debug lines exist only while TOVRA_DEBUG is
// present. Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra::desk {

// "código 0x{code:08X}", followed by ", "{message}"" when the message, trimmed of white space at
// both ends, is not empty.
std::string code_text(int32_t code, std::string_view message);
// "falhou ao {step}: {code_text}".
Error error_with_step(std::string_view step, int32_t code, std::string_view message);
// The same for a failed system call, with the system's text for `errno_value`.
Error errno_error_with_step(std::string_view step, int errno_value);

// Writes "[imagem] {text}" to standard output alone, when debugging is on.
void image_debug_print(std::string_view text);
// Logs "[imagem] {text}" (log file, standard output and the pages), when debugging is on.
void image_debug_log(std::string_view text);

}  // namespace tovra::desk
