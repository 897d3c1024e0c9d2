// The program's one log: `status_line` publishes each line to the pages (a `log` event) and hands
// it to the single log writer thread, which prints it on standard output and appends it, after the
// Unix time in seconds, to vantiro.log in the configuration folder. Any thread logs; logging never
// fails and never waits for the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kit/clock.h"
#include "kit/mpsc.h"

namespace tovra {

// Logs one line (taken over); the first call in the process starts the writer thread.
void status_line(std::string text);
// Copies a borrowed text, then logs it.
void status_line_str(std::string_view text);

// When TOVRA_DEBUG is present: logs "[debug] " + text. Otherwise nothing.
bool debug_enabled();
void debug_line(std::string_view text);

// Whether this process has logged its first line (and so chosen its log folder).
bool log_started();

// Returns once every line logged before the call has been written (or dropped). For orderly exits
// and tests.
void flush_log();

// The configuration folder joined with "vantiro.log".
std::filesystem::path log_path();

// Rotation limit: a vantiro.log larger than this when the writer opens it becomes vantiro.log.1.
inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

// An open log file; closes itself.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Creates `folder`, moves a vantiro.log larger than kLogRotateBytes to vantiro.log.1 (replacing an
// older one) and opens vantiro.log for appending. None when the folder or the file cannot be made.
std::optional<LogFile> open_log_file(const std::filesystem::path& folder);
// The same in the configuration folder.
std::optional<LogFile> open_log_file();

// What travels on the log channel: a line, or a marker that the writer answers once every earlier
// line is written.
struct LogFlush {
  std::shared_ptr<std::promise<void>> done;
};
using LogItem = std::variant<std::string, LogFlush>;

// The writer thread's body: opens the log in `folder` once, then writes each line to `out_fd`
// (standard output) and to the file with `clock`'s time, until every sender is gone.
void log_writer(mpsc::Receiver<LogItem> lines, const std::filesystem::path& folder, Clock& clock,
                int out_fd);

}  // namespace tovra
