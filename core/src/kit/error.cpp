/*
 * Builds error values whose texts run outermost first, and turns errno values into such errors.
 * Adding context changes only the texts; the kind stays that of the wrapped error.
 */
#include "kit/error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tovra {

Error::Error(std::string text, ErrorKind kind) : texts_{std::move(text)}, kind_(kind) {}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // The move selects the rvalue overload; without it this function would call itself forever.
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  texts_.insert(texts_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::chain() const {
  std::string out;
  for (const auto& text : texts_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

namespace {
std::atomic<SystemErrorSink> system_error_sink{nullptr};
}  // namespace

void set_system_error_sink(SystemErrorSink sink) { system_error_sink.store(sink); }

Error system_error(std::string_view call, int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // The text may live in this stack frame, so a sink that keeps it must copy it.
  if (SystemErrorSink sink = system_error_sink.load()) sink(call, text);
  ErrorKind kind = ErrorKind::other;
  if (errno_value == EAGAIN || errno_value == ETIMEDOUT) kind = ErrorKind::timed_out;
  if (errno_value == EPIPE || errno_value == ECONNRESET) kind = ErrorKind::closed;
  return Error(text, kind);
}

}  // namespace tovra
