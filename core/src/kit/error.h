// An error value with a chain of context texts, outermost first, and the Result type built on it.
// Values only: safe to copy and hand between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra {

// What went wrong, when a caller must tell failures apart (a receive time-out from a closed peer).
enum class ErrorKind {
  other,
  timed_out,
  closed,
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other);

  // Wraps this error in an outer context: "abrindo peers.json" over "Permission denied" reads
  // "abrindo peers.json: Permission denied".
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outermost text alone.
  const std::string& message() const { return texts_.front(); }
  // Every text, outermost first, joined by ": ".
  std::string chain() const;
  // The innermost text: the root cause.
  const std::string& root() const { return texts_.back(); }
  const std::vector<std::string>& texts() const { return texts_; }
  ErrorKind kind() const { return kind_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> texts_;
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(text), kind));
}

// An Error for a failed system call: the system's text alone ("No such file or directory"). The
// call's name goes only to the sink below, when one is set.
Error system_error(std::string_view call, int errno_value);

// Receives the failing call's name and the system's text of every system_error (the program sets
// one that writes a debug line). None at first; safe to set from any thread.
using SystemErrorSink = void (*)(std::string_view call, std::string_view text);
void set_system_error_sink(SystemErrorSink sink);

}  // namespace tovra
