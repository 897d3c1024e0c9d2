// Whole-file reads and writes of the state files (identity.json, peers.json, settings.json and the
// others). A write puts the text in a fresh temporary sibling, flushes it to the disk and renames
// it over the old file, so a reader, a crash or a killed process never meets a half-written file.
//
// Reads take no lock: the rename hands a reader the old file or the new one, whole. Every
// read-change-write runs under a StateFileLock, which holds this process's lock of the file and an
// flock on the sibling path + ".lock", so two programs working on one folder (a second launch, the
// desk child, tests) never lose each other's changes. Any thread.
//
// A read takes only a regular file of at most kStateFileLimit bytes, opened without following a
// symbolic link and without blocking; anything else under the name is unusable (the caller keeps
// it aside as damage). A failing system call (EMFILE, EIO, EACCES, ...) is an error with the
// system's text alone and never counts as damage; the call and the path go to a debug line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

// Far above any real state file; a larger one is unusable rather than read into memory.
inline constexpr size_t kStateFileLimit = 1024 * 1024;

// Who may read the written file. The identity holds the private key: owner_only (mode 0600).
enum class FileAccess { user_default, owner_only };

struct WriteOptions {
  // Names the temporary sibling: "settings.json" + ".novo" + a tail unique to this write.
  std::string_view temp_suffix = ".novo";
  FileAccess access = FileAccess::user_default;
};

// What is under a state file's name.
struct StateFileText {
  std::optional<std::string> text;  // the whole file; none when absent or unusable
  // Why the entry cannot be read as a state file ("não é um arquivo comum", "maior que 1 MiB");
  // none when the file is absent or was read.
  std::optional<std::string> unusable;

  bool absent() const { return !text && !unusable; }
};

// Reads `path` without any lock. Errors are system failures only.
[[nodiscard]] Result<StateFileText> read_state_file(const std::filesystem::path& path);

// The error of a failed system call on a state file: the system's text alone ("Permission
// denied"); with TOVRA_DEBUG a debug line names the call and the path.
Error file_system_error(std::string_view call, const std::filesystem::path& path, int errno_value);

class StateFileLock {
 public:
  // Takes this process's lock of `path`, then the flock of path + ".lock", creating that file (the
  // folder must exist). Blocks until no other thread or process holds them.
  [[nodiscard]] static Result<StateFileLock> acquire(std::filesystem::path path);

  StateFileLock(StateFileLock&& other) noexcept;
  StateFileLock& operator=(StateFileLock&&) = delete;
  StateFileLock(const StateFileLock&) = delete;
  ~StateFileLock();

  const std::filesystem::path& path() const { return path_; }

  // read_state_file under the lock.
  [[nodiscard]] Result<StateFileText> read() const;

  // Replaces the file's whole content with `text` by a temporary sibling and a rename. On failure
  // the old file is unchanged and the temporary file is removed. A successful write also removes
  // the temporary files that killed writers of this file left behind.
  [[nodiscard]] Status write(std::string_view text, const WriteOptions& options = {}) const;

  // The same write over an entry the caller found unusable, which is kept under the name path +
  // ".danificado" (then ".danificado.1", ...), never replacing an earlier one. The new file is
  // complete on the disk before the old entry moves, and a regular file is kept by a second link
  // before the rename replaces it, so at every moment the name holds the old entry or the new
  // file. Gives the name the old entry is kept under; none when it had gone meanwhile. On failure
  // nothing has changed.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> replace_damaged(
      std::string_view text, const WriteOptions& options = {}) const;

  // Moves the entry under the name out of the way, as replace_damaged names it. Gives the new name.
  [[nodiscard]] Result<std::filesystem::path> set_aside() const;

  // Deletes the file; a missing file is no error.
  [[nodiscard]] Status remove() const;

 private:
  StateFileLock(std::filesystem::path path, std::unique_lock<std::mutex> lock, int lock_fd)
      : path_(std::move(path)), lock_(std::move(lock)), lock_fd_(lock_fd) {}

  // Writes `text` to a fresh temporary sibling, flushed and closed; gives its name.
  [[nodiscard]] Result<std::filesystem::path> write_temporary(std::string_view text,
                                                              const WriteOptions& options) const;
  // Renames the temporary file over the name; removes it on failure.
  [[nodiscard]] Status commit(const std::filesystem::path& temp, const WriteOptions& options) const;

  std::filesystem::path path_;
  std::unique_lock<std::mutex> lock_;
  int lock_fd_ = -1;
};

// Takes the file's lock for one write.
[[nodiscard]] Status write_state_file(const std::filesystem::path& path, std::string_view text,
                                      const WriteOptions& options = {});

// The steps of a read or a write, as a test sees them.
enum class FileStep {
  open,          // opening the file to read it
  read,          // reading it
  lock,          // opening and locking path + ".lock"
  create_temp,   // creating the temporary sibling
  write,         // writing the text into it
  sync,          // flushing it to the disk
  keep_damaged,  // keeping an unusable entry under its ".danificado" name
  rename,        // renaming the temporary file over the name
};

namespace test_hooks {
// Called before each step. A result other than 0 fails the step as if its system call had failed
// with that errno; a test may also kill the process there.
extern int (*state_file_step)(FileStep step);
}  // namespace test_hooks

}  // namespace tovra
