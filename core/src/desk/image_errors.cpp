/*
 * Builds the error sentences and debug lines of the picture code. Each error function adds its
 * part and passes on to the next, from errno_error_with_step through error_with_step to code_text,
 * so the wording of the code is settled in one place.
 */
#include "desk/image_errors.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "state/log.h"

namespace tovra::desk {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The last non-blank exists because a first one was found. For " ok\n" first is 1 and last is 2,
  // giving two characters.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string code_text(int32_t code, std::string_view message) {
  const std::string_view text = trimmed(message);
  const auto pattern = static_cast<uint32_t>(code);
  if (text.empty()) return fmt::format("código 0x{:08X}", pattern);
  return fmt::format("código 0x{:08X}, \"{}\"", pattern, text);
}

Error error_with_step(std::string_view step, int32_t code, std::string_view message) {
  return Error(fmt::format("falhou ao {}: {}", step, code_text(code, message)));
}

Error errno_error_with_step(std::string_view step, int errno_value) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be in the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return error_with_step(step, errno_value, text == nullptr ? "" : text);
}

void image_debug_print(std::string_view text) {
  if (!debug_enabled()) return;
  const std::string line = fmt::format("[imagem] {}\n", text);
  // The line is written whole, newline included, in one call, and flushed so that it shows at once
  // even when standard output is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void image_debug_log(std::string_view text) {
  if (debug_enabled()) status_line(fmt::format("[imagem] {}", text));
}

}  // namespace tovra::desk
