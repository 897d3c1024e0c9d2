#include "state/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "kit/env.h"
#include "state/config_dir.h"
#include "state/event_bus.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

// What one waiting line costs beyond its text: the channel's node and the string itself.
constexpr size_t kLineOverhead = 64;

std::string lost_lines_text(uint64_t count) { return fmt::format("linhas perdidas: {}", count); }

// Takes the group's and others' rights away from a regular file (never through a link).
void close_to_others(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::fchmod(fd, info.st_mode & S_IRWXU);
  }
  ::close(fd);
}

// Moves the log `open` (the file vantiro.log named when it was opened) to vantiro.log.1, and the
// vantiro.log.1 before it to vantiro.log.2, closed to others. False when the log keeps its name.
bool set_aside(const fs::path& folder, const struct stat& open) {
  const fs::path path = folder / "vantiro.log";
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT;
  if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) return true;
  const fs::path previous = folder / "vantiro.log.1";
  const fs::path older = folder / "vantiro.log.2";
  if (::rename(previous.c_str(), older.c_str()) == 0) close_to_others(older);
  return ::rename(path.c_str(), previous.c_str()) == 0;
}

// Failed or short writes to the file are not reported: the next line is tried as usual.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

// Standard output, written without ever waiting for its reader. A pipe or a terminal is opened
// anew, non-blocking, through /proc (setting O_NONBLOCK on the inherited descriptor would change
// it for every process sharing it); a socket is written with MSG_DONTWAIT; a regular file is
// written as it is. Text that does not go out at once waits, up to kLogOutputPendingBytes; whole
// lines beyond that are dropped and counted.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      fd_ = -1;  // no standard output: nothing is written there
      return;
    }
    if (S_ISSOCK(info.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
      std::string self = fmt::format("/proc/self/fd/{}", fd);
      own_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (own_ >= 0) {
        fd_ = own_;
      } else {
        polled_ = true;  // no /proc: write only what poll says fits
      }
    }
  }
  ~Output() {
    if (own_ >= 0) ::close(own_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(std::string_view line) {
    if (fd_ < 0) return;
    flush();
    if (dropped_ > 0 && pending_.empty()) {
      pending_ = lost_lines_text(dropped_) + "\n";
      dropped_ = 0;
    }
    if (pending_.size() + line.size() > kLogOutputPendingBytes) {
      ++dropped_;
      return;
    }
    pending_ += line;
    flush();
  }

  bool waiting() const { return fd_ >= 0 && !pending_.empty(); }

  void flush() {
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t written = write_some(std::string_view(pending_).substr(done));
      if (written > 0) {
        done += static_cast<size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        done = pending_.size();  // a reader gone or a broken output: nothing more goes there
      }
      break;
    }
    pending_.erase(0, done);
  }

 private:
  ssize_t write_some(std::string_view text) {
    if (socket_) return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (polled_) {
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
      }
      text = text.substr(0, PIPE_BUF);  // what a pipe that polls writable takes whole
    }
    return ::write(fd_, text.data(), text.size());
  }

  int fd_;
  int own_ = -1;
  bool socket_ = false;
  bool polled_ = false;
  std::string pending_;
  uint64_t dropped_ = 0;
};

// The open log file, rotated whenever it has grown past the limit: by this writer's lines, or by
// another process appending to the same file.
class RotatingLog {
 public:
  explicit RotatingLog(const fs::path& folder) : folder_(folder), file_(open_log_file(folder)) {}

  void append(std::string_view line) {
    if (!file_) return;
    rotate_if_full();
    write_line(file_->fd(), line);
  }

 private:
  void rotate_if_full() {
    struct stat open_info {};
    if (::fstat(file_->fd(), &open_info) != 0 ||
        static_cast<std::uintmax_t>(open_info.st_size) <= kLogRotateBytes) {
      return;
    }
    fs::path path = folder_ / "vantiro.log";
    struct stat named {};
    // Only the file this writer has open moves; when another process rotated first, the name
    // already holds a fresh file, which is opened below.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == open_info.st_dev &&
        named.st_ino == open_info.st_ino) {
      ::rename(path.c_str(), (folder_ / "vantiro.log.1").c_str());
    }
    // When the new file cannot be opened the old one stays in use: no line is lost.
    if (auto fresh = open_log_file(folder_)) file_.emplace(std::move(*fresh));
  }

  fs::path folder_;
  std::optional<LogFile> file_;
};

// The once-initialised cell shared by every entry point: the channel's sending end and the writer
// thread are made together by the first line of the process. Never destroyed, so the writer lives
// until the process ends.
std::atomic<bool> started{false};

LogBudget& process_budget() {
  static LogBudget* budget = new LogBudget(kLogQueueBytes);
  return *budget;
}

const mpsc::Sender<LogItem>* log_sender() {
  static const mpsc::Sender<LogItem>* sender = []() -> const mpsc::Sender<LogItem>* {
    started = true;
    auto [tx, rx] = mpsc::channel<LogItem>();
    // The folder is taken now, on the first logging thread, so the log goes where the process was
    // configured to keep its state at its first line.
    try {
      std::thread([rx = std::move(rx), folder = config_dir()]() mutable {
        log_writer(std::move(rx), folder, SystemClock::instance(), STDOUT_FILENO,
                   &process_budget());
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // no writer: lines reach the pages only
    }
    return new mpsc::Sender<LogItem>(std::move(tx));
  }();
  return sender;
}

// Appends the escape of one code point or byte.
void append_escape(std::string& out, char32_t value, bool byte) {
  switch (value) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (byte || value < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(value));
  } else {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(value));
  }
}

bool escaped_code_point(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when invalid.
size_t decode_utf8(std::string_view text, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x20 || c == 0x7F) {
      append_escape(out, c, true);
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    char32_t value = 0;
    size_t length = decode_utf8(text, value);
    if (length == 0) {
      append_escape(out, c, true);
      text.remove_prefix(1);
      continue;
    }
    if (escaped_code_point(value)) {
      append_escape(out, value, false);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool send_log_line(const mpsc::Sender<LogItem>& sender, LogBudget& budget, std::string text) {
  const size_t cost = text.size() + kLineOverhead;
  size_t queued = budget.queued.load(std::memory_order_relaxed);
  do {
    if (queued + cost > budget.limit) {
      budget.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!budget.queued.compare_exchange_weak(queued, queued + cost, std::memory_order_relaxed));
  if (uint64_t lost = budget.dropped.exchange(0, std::memory_order_relaxed)) {
    std::string note = lost_lines_text(lost);
    budget.queued.fetch_add(note.size() + kLineOverhead, std::memory_order_relaxed);
    if (!sender.send(std::move(note))) return false;
  }
  return sender.send(std::move(text));
}

void status_line(std::string text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  if (!plain) text = escape_log_text(text);
  publish_event(ui_event::Log{text});
  if (const auto* sender = log_sender()) send_log_line(*sender, process_budget(), std::move(text));
}

void status_line_str(std::string_view text) { status_line(std::string(text)); }

bool log_started() { return started; }

bool debug_enabled() { return env_present("TOVRA_DEBUG"); }

void debug_line(std::string_view text) {
  if (debug_enabled()) status_line(fmt::format("[debug] {}", text));
}

void flush_log() {
  const auto* sender = log_sender();
  if (!sender) return;
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  if (sender->send(LogFlush{std::move(done)})) written.wait();
}

fs::path log_path() { return config_dir() / "vantiro.log"; }

std::optional<LogFile> open_log_file(const fs::path& folder) {
  if (!create_config_folder(folder)) return std::nullopt;
  const fs::path path = folder / "vantiro.log";
  const fs::path previous = folder / "vantiro.log.1";
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > kLogRotateBytes) {
    // A failed rename leaves the old file in use.
    ::rename(path.c_str(), previous.c_str());
  }
  // The log names peers, files and folders: only this user reads it, the earlier logs included.
  close_to_others(previous);
  // At most twice: a log that others may read is set aside once, and the file made in its place
  // is this user's alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No link is followed and nothing but a regular file is taken (O_NONBLOCK: a FIFO planted
    // there would otherwise hold the open until a reader came).
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0600);
    if (fd < 0) return std::nullopt;
    LogFile file(fd);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return file;
    // A log an earlier version left open to others may be open in another user's process
    // already, which a narrower mode does not stop from reading every later line. It is closed to
    // others and kept as the previous log (the one before it moving one place down), and the
    // lines go to a new file.
    ::fchmod(fd, info.st_mode & S_IRWXU);
    if (!set_aside(folder, info)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<LogFile> open_log_file() { return open_log_file(config_dir()); }

void log_writer(mpsc::Receiver<LogItem> lines, const fs::path& folder, Clock& clock, int out_fd,
                LogBudget* budget) {
  // Signals go to other threads. A standard output whose reader is gone then fails the write with
  // EPIPE instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  RotatingLog file(folder);
  Output out(out_fd);
  for (;;) {
    std::optional<LogItem> item;
    if (out.waiting()) {
      // Text still waits for standard output: look again now and then while no line comes.
      mpsc::RecvStatus status = mpsc::RecvStatus::value;
      item = lines.recv_timeout(std::chrono::milliseconds(50), &status);
      if (status == mpsc::RecvStatus::timed_out) {
        out.flush();
        continue;
      }
    } else {
      item = lines.recv();
    }
    if (!item) break;
    if (auto* flush = std::get_if<LogFlush>(&*item)) {
      flush->done->set_value();
      continue;
    }
    const auto& text = std::get<std::string>(*item);
    if (budget) budget->queued.fetch_sub(text.size() + kLineOverhead, std::memory_order_relaxed);
    // The file first: a slow standard output must never hold it back.
    file.append(fmt::format("{} {}\n", clock.unix_millis() / 1000, text));
    out.put(text + "\n");
  }
  out.flush();
}

}  // namespace tovra
