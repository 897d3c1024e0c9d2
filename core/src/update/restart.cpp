// Starting the new program after an install, and the new program's wait for the old one.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "update/install.h"

extern char** environ;

namespace tovra {
namespace {

constexpr std::string_view kRestartFailed = "não deu para reabrir o Vantiro";

// Set while a start is being made.
std::atomic<bool> restart_under_way{false};

// Every descriptor above the standard three is closed by the exec.
void close_on_exec_above_standard() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Gives the file the executable bit wherever it may be read.
Status make_executable(const std::filesystem::path& exe) {
  struct stat info {};
  if (::stat(exe.c_str(), &info) != 0) return std::unexpected(system_error("stat", errno));
  if (!S_ISREG(info.st_mode)) return fail("não é um arquivo comum");
  mode_t mode = info.st_mode & 07777;
  mode_t wanted = mode | S_IXUSR;
  if (mode & S_IRGRP) wanted |= S_IXGRP;
  if (mode & S_IROTH) wanted |= S_IXOTH;
  if (wanted != mode && ::chmod(exe.c_str(), wanted) != 0) {
    return std::unexpected(system_error("chmod", errno));
  }
  return {};
}

// Starts the program; the exec's own failure comes back through a pipe closed by a good exec.
Status spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: after it only system calls run there.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : owned) argv.push_back(text.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe2", errno));
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(system_error("fork", error));
  }
  if (child == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
      if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &plain, nullptr);
    }
    close_on_exec_above_standard();
    ::execve(argv[0], argv.data(), environ);
    int error = errno;
    [[maybe_unused]] ssize_t written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error("execve", error));
  }
  return {};
}

// Whether the process is gone, waiting at most `slice` for it.
bool ended_within(pid_t pid, std::chrono::milliseconds slice) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // Without process descriptors: the process still exists as long as it can be signalled and
    // is not a zombie left for its parent.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(slice);
    return false;
  }
  struct pollfd watch {
    fd, POLLIN, 0
  };
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(slice.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready != 0;
}

}  // namespace

Status restart_after_update(const std::filesystem::path& exe,
                            const std::vector<std::string>& extra) {
  if (restart_under_way.exchange(true)) {
    return std::unexpected(
        Error("o Vantiro já está reabrindo").context(std::string(kRestartFailed)));
  }
  std::vector<std::string> args{"--esperar", std::to_string(::getpid())};
  args.insert(args.end(), extra.begin(), extra.end());
  Status started = make_executable(exe);
  if (started) started = spawn_detached(exe, args);
  restart_under_way.store(false);
  if (!started) return std::unexpected(started.error().context(std::string(kRestartFailed)));
  return {};
}

std::optional<pid_t> waited_process(const std::vector<std::string>& args) {
  auto at = std::find(args.begin(), args.end(), "--esperar");
  if (at == args.end() || ++at == args.end()) return std::nullopt;
  std::string_view text = *at;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Zero and ids beyond pid_t name no single process.
  if (value == 0 || value > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

void wait_for_process_exit(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto pid = waited_process(args);
  if (!pid || *pid == ::getpid()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (ended_within(*pid, std::min(left, std::chrono::milliseconds(200)))) return;
  }
}

}  // namespace tovra
