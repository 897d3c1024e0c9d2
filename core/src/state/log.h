// The program's one log: `status_line` publishes each line to the pages (a `log` event) and hands
// it to the single log writer thread, which appends it, after the Unix time in seconds, to
// vantiro.log in the configuration folder and then prints it on standard output. Any thread logs;
// logging never fails and never waits for the disk or for a reader of standard output.
//
// Texts reach the log from peers (device names, file names), so `status_line` escapes them once,
// and the pages, the file and standard output all carry the same escaped text: no logged text can
// break a line, forge a time stamp or drive a terminal.
#pragma once

#include <atomic>
#include <cstddef>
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

// Logs one line (taken over, escaped by escape_log_text); the first call in the process starts
// the writer thread.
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

// The text as the log keeps it: every character that could act on a terminal or on the reading of
// the file is written as a visible escape, everything else stays as it is.
//   line feed, carriage return, tab          \n \r \t
//   other C0 controls and DEL                \x1b, \x7f (two lower-case hexadecimal digits)
//   C1 controls U+0080..U+009F               \u0085 (four lower-case hexadecimal digits)
//   direction embeddings and overrides U+202A..U+202E, isolates U+2066..U+2069    \u202e
//   a byte that is not part of valid UTF-8   \xff
// A backslash stays as it is.
std::string escape_log_text(std::string_view text);

// Rotation limit: a vantiro.log larger than this becomes vantiro.log.1, when the writer opens it
// and while it runs.
inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

// Bound of the log channel: the bytes of the lines waiting for the writer (each counted with a
// fixed overhead). Lines over it are dropped and counted; the count is logged ("linhas perdidas:
// N") ahead of the next line that fits.
inline constexpr size_t kLogQueueBytes = 8 * 1024 * 1024;
// Bound of the text waiting for a slow standard output; lines beyond it are dropped there (the
// file still gets them) and counted the same way.
inline constexpr size_t kLogOutputPendingBytes = 64 * 1024;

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
// older one) and opens vantiro.log for appending, without following a symbolic link; anything but
// a regular file there is not used. The file is this user's alone (0600), and so is vantiro.log.1.
// A vantiro.log that others could open (an earlier version's) is never written again, since a
// process that opened it before would go on reading: it is closed to others and becomes
// vantiro.log.1, the vantiro.log.1 before it becomes vantiro.log.2, and a new vantiro.log is
// made. None when the folder or the file cannot be made, or such a log cannot be set aside.
std::optional<LogFile> open_log_file(const std::filesystem::path& folder);
// The same in the configuration folder.
std::optional<LogFile> open_log_file();

// What travels on the log channel: a line, or a marker that the writer answers once every earlier
// line is written.
struct LogFlush {
  std::shared_ptr<std::promise<void>> done;
};
using LogItem = std::variant<std::string, LogFlush>;

// What the lines waiting on a log channel take, shared by its senders and its writer.
struct LogBudget {
  explicit LogBudget(size_t limit_bytes) : limit(limit_bytes) {}
  const size_t limit;
  std::atomic<size_t> queued{0};
  std::atomic<uint64_t> dropped{0};
};

// Sends one line unless the lines already waiting take `budget`'s limit; then it is dropped and
// counted, and the count goes ahead of the next line sent. False when dropped.
bool send_log_line(const mpsc::Sender<LogItem>& sender, LogBudget& budget, std::string text);

// The writer thread's body: opens the log in `folder`, then appends each line to the file with
// `clock`'s time and prints it on `out_fd` (standard output) without ever waiting for it, until
// every sender is gone. Rotates the file whenever it has grown past kLogRotateBytes. Gives each
// line's bytes back to `budget` when there is one.
void log_writer(mpsc::Receiver<LogItem> lines, const std::filesystem::path& folder, Clock& clock,
                int out_fd, LogBudget* budget = nullptr);

}  // namespace tovra
