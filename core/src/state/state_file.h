// Whole-file reads and writes of the state files (identity.json, peers.json, settings.json and the
// others). A write puts the text in a fresh temporary sibling, flushes it to the disk and renames
// it over the old file, so a reader, a crash or a killed process never meets a half-written file.
// One lock per file serialises the writers of this process and their read-change-write sequences;
// a StateFileLock is the only way to read or write, so the lock is always held. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

// Who may read the written file. The identity holds the private key: owner_only (mode 0600).
enum class FileAccess { user_default, owner_only };

struct WriteOptions {
  // Names the temporary sibling: "settings.json" + ".novo" + a tail unique to this write.
  std::string_view temp_suffix = ".novo";
  FileAccess access = FileAccess::user_default;
};

class StateFileLock {
 public:
  // Blocks until no other thread of this process holds the lock of `path`.
  static StateFileLock acquire(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The whole file; none when it does not exist; any other failure is an error ("open: ...").
  [[nodiscard]] Result<std::optional<std::string>> read() const;

  // Replaces the file's whole content with `text` by a temporary sibling and a rename. On failure
  // the old file is unchanged and the temporary file is removed. A successful write also removes
  // the temporary files that killed writers of this file left behind.
  [[nodiscard]] Status write(std::string_view text, const WriteOptions& options = {}) const;

  // Moves a damaged file out of the way under the name path + ".danificado" (then ".danificado.1",
  // ...), never replacing an earlier one. Gives the new name.
  [[nodiscard]] Result<std::filesystem::path> set_aside() const;

  // Deletes the file; a missing file is no error.
  [[nodiscard]] Status remove() const;

 private:
  StateFileLock(std::filesystem::path path, std::unique_lock<std::mutex> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  std::unique_lock<std::mutex> lock_;
};

// Takes the file's lock for one write.
[[nodiscard]] Status write_state_file(const std::filesystem::path& path, std::string_view text,
                                      const WriteOptions& options = {});

namespace test_hooks {
// Called between the flushed temporary file and the rename; lets a test kill a writer there.
extern void (*state_file_before_rename)();
}  // namespace test_hooks

}  // namespace tovra
