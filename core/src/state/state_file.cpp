#include "state/state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "state/log.h"

namespace tovra {

namespace fs = std::filesystem;

namespace test_hooks {
int (*state_file_step)(FileStep step) = nullptr;
}  // namespace test_hooks

namespace {

constexpr std::string_view kNotRegular = "não é um arquivo comum";
constexpr std::string_view kTooLarge = "maior que 1 MiB";

// The errno a test injects before `step`, else 0.
int injected(FileStep step) {
  return test_hooks::state_file_step ? test_hooks::state_file_step(step) : 0;
}

// The key is the absolute, normalised path, so "a/../peers.json" and "peers.json" share a lock.
// Entries are never removed: there are a handful of state files per process.
std::mutex& lock_for(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code error;
  fs::path key = fs::absolute(path, error);
  if (error) key = path;
  std::lock_guard guard(table_mutex);
  auto& slot = table[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a delayed write error shows up here).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    if (int error = injected(FileStep::write))
      return std::unexpected(file_system_error("write", path, error));
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

fs::path parent_or_dot(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Makes the rename itself durable; a failure only weakens durability, never correctness.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path unique_temp_name(const fs::path& path, std::string_view suffix) {
  static std::atomic<uint64_t> counter{0};
  return fs::path(fmt::format("{}{}.{}.{}", path.string(), suffix, ::getpid(),
                              counter.fetch_add(1, std::memory_order_relaxed)));
}

fs::path damaged_name(const fs::path& path, int n) {
  return path.string() + ".danificado" + (n == 0 ? "" : fmt::format(".{}", n));
}

// Removes the temporary siblings that writers killed before their rename left behind. The name
// carries the writer's process id; only files of processes that no longer exist are touched.
void remove_stale_temporaries(const fs::path& path, std::string_view suffix) {
  std::string prefix = path.filename().string() + std::string(suffix) + ".";
  std::error_code error;
  for (fs::directory_iterator it(parent_or_dot(path), error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    pid_t pid = 0;
    for (char c : rest.substr(0, dot)) {
      if (c < '0' || c > '9' || pid > 100000000) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

StateFileText unusable(std::string_view why) {
  return StateFileText{.text = std::nullopt, .unusable = std::string(why)};
}

}  // namespace

Error file_system_error(std::string_view call, const fs::path& path, int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  std::string text = strerror_r(errno_value, buffer, sizeof buffer);
  debug_line(fmt::format("{} {}: {}", call, path.string(), text));
  return Error(std::move(text));
}

Result<StateFileText> read_state_file(const fs::path& path) {
  int raw = -1;
  if (int error = injected(FileStep::open)) {
    errno = error;
  } else {
    // O_NONBLOCK: a FIFO under the name must not stop the reader; it is refused below.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  if (raw < 0) {
    if (errno == ENOENT) return StateFileText{};
    // A symbolic link (O_NOFOLLOW) or a socket under the name.
    if (errno == ELOOP || errno == ENXIO) return unusable(kNotRegular);
    return std::unexpected(file_system_error("open", path, errno));
  }
  Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(file_system_error("fstat", path, errno));
  if (!S_ISREG(info.st_mode)) return unusable(kNotRegular);
  if (static_cast<uintmax_t>(info.st_size) > kStateFileLimit) return unusable(kTooLarge);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = -1;
    if (int error = injected(FileStep::read)) {
      errno = error;
    } else {
      got = ::read(fd.get(), buffer, sizeof buffer);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("read", path, errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // A file that grows while it is read is held to the same limit.
    if (text.size() > kStateFileLimit) return unusable(kTooLarge);
  }
  return StateFileText{.text = std::move(text), .unusable = std::nullopt};
}

Result<StateFileLock> StateFileLock::acquire(fs::path path) {
  std::unique_lock lock(lock_for(path));
  fs::path lock_path = path.string() + ".lock";
  int fd = -1;
  if (int error = injected(FileStep::lock)) {
    errno = error;
  } else {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  }
  if (fd < 0) return std::unexpected(file_system_error("open", lock_path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    return std::unexpected(file_system_error("flock", lock_path, error));
  }
  return StateFileLock(std::move(path), std::move(lock), fd);
}

StateFileLock::StateFileLock(StateFileLock&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

StateFileLock::~StateFileLock() {
  // The other processes' lock goes first, then this process's.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<StateFileText> StateFileLock::read() const { return read_state_file(path_); }

Result<fs::path> StateFileLock::write_temporary(std::string_view text,
                                                const WriteOptions& options) const {
  mode_t mode = options.access == FileAccess::owner_only ? 0600 : 0666;
  fs::path temp;
  int raw = -1;
  // O_EXCL: a leftover of a killed writer or another process's write is never reused.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = unique_temp_name(path_, options.temp_suffix);
    if (int error = injected(FileStep::create_temp)) {
      errno = error;
    } else {
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    if (raw < 0 && errno != EEXIST) return std::unexpected(file_system_error("open", temp, errno));
  }
  if (raw < 0) return std::unexpected(file_system_error("open", temp, EEXIST));
  Fd fd(raw);
  auto discard = [&](Error error) -> Result<fs::path> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), text, temp); !written) return discard(written.error());
  // The data must be on the disk before the rename makes it the file, or a crash could leave an
  // empty file under the old name.
  int synced = 0;
  if (int error = injected(FileStep::sync)) {
    errno = error;
    synced = -1;
  } else {
    synced = ::fsync(fd.get());
  }
  if (synced != 0) return discard(file_system_error("fsync", temp, errno));
  if (fd.close() != 0) return discard(file_system_error("close", temp, errno));
  return temp;
}

Status StateFileLock::commit(const fs::path& temp, const WriteOptions& options) const {
  int renamed = -1;
  if (int error = injected(FileStep::rename)) {
    errno = error;
  } else {
    renamed = ::rename(temp.c_str(), path_.c_str());
  }
  if (renamed != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(file_system_error("rename", path_, error));
  }
  sync_folder(parent_or_dot(path_));
  remove_stale_temporaries(path_, options.temp_suffix);
  return {};
}

Status StateFileLock::write(std::string_view text, const WriteOptions& options) const {
  auto temp = write_temporary(text, options);
  if (!temp) return std::unexpected(temp.error());
  return commit(*temp, options);
}

Result<std::optional<fs::path>> StateFileLock::replace_damaged(std::string_view text,
                                                               const WriteOptions& options) const {
  auto temp = write_temporary(text, options);
  if (!temp) return std::unexpected(temp.error());
  auto discard = [&](Error error) -> Result<std::optional<fs::path>> {
    ::unlink(temp->c_str());
    return std::unexpected(std::move(error));
  };
  // A second link keeps the old entry while the rename puts the new file under the name: no
  // moment without a file there. A folder (or a file system without hard links) cannot be
  // linked; it is moved aside instead, and only then is the new file renamed into place.
  for (int n = 0; n < 1000; ++n) {
    fs::path target = damaged_name(path_, n);
    int linked = -1;
    if (int error = injected(FileStep::keep_damaged)) {
      errno = error;
    } else {
      linked = ::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), 0);
    }
    if (linked == 0) {
      if (auto committed = commit(*temp, options); !committed) {
        ::unlink(target.c_str());
        return std::unexpected(committed.error());
      }
      return std::optional<fs::path>(target);
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) {
      // Gone since it was read: nothing left to keep.
      if (auto committed = commit(*temp, options); !committed) {
        return std::unexpected(committed.error());
      }
      return std::optional<fs::path>();
    }
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != EOPNOTSUPP) {
      return discard(file_system_error("link", target, errno));
    }
    auto moved = set_aside();
    if (!moved) return discard(moved.error());
    if (auto committed = commit(*temp, options); !committed) {
      ::rename(moved->c_str(), path_.c_str());  // best effort: put the old entry back
      return std::unexpected(committed.error());
    }
    return std::optional<fs::path>(*moved);
  }
  return discard(file_system_error("link", damaged_name(path_, 1000), EEXIST));
}

Result<fs::path> StateFileLock::set_aside() const {
  for (int n = 0; n < 1000; ++n) {
    fs::path target = damaged_name(path_, n);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(file_system_error("rename", path_, errno));
    }
    // A file system without RENAME_NOREPLACE: look first, then rename (every writer of this file
    // holds its lock, so nothing else appears under the target meanwhile).
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) continue;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(file_system_error("rename", path_, errno));
    }
    return target;
  }
  return std::unexpected(file_system_error("rename", path_, EEXIST));
}

Status StateFileLock::remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(file_system_error("unlink", path_, errno));
  }
  return {};
}

Status write_state_file(const fs::path& path, std::string_view text, const WriteOptions& options) {
  auto lock = StateFileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  return lock->write(text, options);
}

}  // namespace tovra
