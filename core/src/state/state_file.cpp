#include "state/state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace tovra {

namespace fs = std::filesystem;

namespace test_hooks {
void (*state_file_before_rename)() = nullptr;
}  // namespace test_hooks

namespace {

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

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write", errno));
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

}  // namespace

StateFileLock StateFileLock::acquire(fs::path path) {
  std::unique_lock lock(lock_for(path));
  return StateFileLock(std::move(path), std::move(lock));
}

Result<std::optional<std::string>> StateFileLock::read() const {
  int raw = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_error("open", errno));
  }
  Fd fd(raw);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("read", errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return std::optional<std::string>(std::move(text));
}

Status StateFileLock::write(std::string_view text, const WriteOptions& options) const {
  mode_t mode = options.access == FileAccess::owner_only ? 0600 : 0666;
  fs::path temp;
  int raw = -1;
  // O_EXCL: a leftover of a killed writer or another process's write is never reused.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = unique_temp_name(path_, options.temp_suffix);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return std::unexpected(system_error("open", errno));
  }
  if (raw < 0) return std::unexpected(system_error("open", EEXIST));
  Fd fd(raw);
  auto discard = [&](Error error) -> Status {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), text); !written) return discard(written.error());
  // The data must be on the disk before the rename makes it the file, or a crash could leave an
  // empty file under the old name.
  if (::fsync(fd.get()) != 0) return discard(system_error("fsync", errno));
  if (fd.close() != 0) return discard(system_error("close", errno));
  if (test_hooks::state_file_before_rename) test_hooks::state_file_before_rename();
  if (::rename(temp.c_str(), path_.c_str()) != 0) return discard(system_error("rename", errno));
  sync_folder(parent_or_dot(path_));
  remove_stale_temporaries(path_, options.temp_suffix);
  return {};
}

Result<fs::path> StateFileLock::set_aside() const {
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path_.string() + ".danificado" + (n == 0 ? "" : fmt::format(".{}", n));
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(system_error("rename", errno));
    // A file system without RENAME_NOREPLACE: look first, then rename (only this process's writers
    // hold the file's lock, so the gap matters only against other processes).
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) continue;
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected(system_error("rename", errno));
    }
    return target;
  }
  return std::unexpected(system_error("rename", EEXIST));
}

Status StateFileLock::remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("unlink", errno));
  }
  return {};
}

Status write_state_file(const fs::path& path, std::string_view text, const WriteOptions& options) {
  return StateFileLock::acquire(path).write(text, options);
}

}  // namespace tovra
