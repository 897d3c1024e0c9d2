#include "state/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "kit/env.h"
#include "state/config_dir.h"
#include "state/event_bus.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

// Failed or short writes are not reported: the next line is tried as usual.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<size_t>(written));
  }
}

// The once-initialised cell shared by every entry point: the channel's sending end and the writer
// thread are made together by the first line of the process. Never destroyed, so the writer lives
// until the process ends.
std::atomic<bool> started{false};

const mpsc::Sender<LogItem>* log_sender() {
  static const mpsc::Sender<LogItem>* sender = []() -> const mpsc::Sender<LogItem>* {
    started = true;
    auto [tx, rx] = mpsc::channel<LogItem>();
    // The folder is taken now, on the first logging thread, so the log goes where the process was
    // configured to keep its state at its first line.
    try {
      std::thread([rx = std::move(rx), folder = config_dir()]() mutable {
        log_writer(std::move(rx), folder, SystemClock::instance(), STDOUT_FILENO);
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // no writer: lines reach the pages only
    }
    return new mpsc::Sender<LogItem>(std::move(tx));
  }();
  return sender;
}

}  // namespace

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void status_line(std::string text) {
  publish_event(ui_event::Log{text});
  if (const auto* sender = log_sender()) sender->send(std::move(text));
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
  fs::path path = folder / "vantiro.log";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) > kLogRotateBytes) {
    // A failed rename leaves the old file in use.
    ::rename(path.c_str(), (folder / "vantiro.log.1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return LogFile(fd);
}

std::optional<LogFile> open_log_file() { return open_log_file(config_dir()); }

void log_writer(mpsc::Receiver<LogItem> lines, const fs::path& folder, Clock& clock, int out_fd) {
  // Signals go to other threads. A standard output whose reader is gone then fails the write with
  // EPIPE instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  auto file = open_log_file(folder);
  while (auto item = lines.recv()) {
    if (auto* flush = std::get_if<LogFlush>(&*item)) {
      flush->done->set_value();
      continue;
    }
    const auto& text = std::get<std::string>(*item);
    write_line(out_fd, text + "\n");
    if (file) write_line(file->fd(), fmt::format("{} {}\n", clock.unix_millis() / 1000, text));
  }
}

}  // namespace tovra
