// The per-user private folders that received sets are stored in (clipboard sets, drag sets): a
// root of mode 0700 under the runtime folder (XDG_RUNTIME_DIR) or the cache folder, owned by this
// user and never a link, holding one fresh folder per set. A set being received is never removed
// by another; the older sets go when a newer one is complete (only those past an age, when the
// sets wait for something after they arrive), and whatever an earlier run left is swept when the
// root is first used.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

// $XDG_RUNTIME_DIR/tovra/<kind> (unless `runtime_first` is false), else ($XDG_CACHE_HOME or
// ~/.cache)/tovra/<kind>; each level made 0700 and checked: a directory, not a link, owned by
// this user, closed to others.
[[nodiscard]] Result<std::filesystem::path> private_set_root(std::string_view kind,
                                                             bool runtime_first = true);

// Makes `folder` (one level) or checks it as private_set_root does.
[[nodiscard]] Status ensure_private_folder(const std::filesystem::path& folder);

class SetFolders {
 public:
  // A root that is made (and swept) at the first begin. With `keep_for`, a complete set lets go
  // only of the other sets that began longer ago than that.
  explicit SetFolders(std::filesystem::path root,
                      std::optional<std::chrono::seconds> keep_for = std::nullopt)
      : root_(std::move(root)), keep_for_(keep_for) {}

  const std::filesystem::path& root() const { return root_; }

  // A new, empty folder for one set (named by the clock's microseconds, with a suffix when
  // taken), marked as arriving.
  [[nodiscard]] Result<std::filesystem::path> begin();
  // The set arrived whole: it stays; every other set not arriving (and past keep_for) is removed.
  void complete(const std::filesystem::path& set);
  // The set failed: its folder goes.
  void abandon(const std::filesystem::path& set);
  // Makes the root and removes whatever an earlier run left in it (at the daemon's start).
  void sweep();

 private:
  void remove_others_locked(const std::filesystem::path& keep,
                            std::optional<std::chrono::seconds> older_than);

  std::filesystem::path root_;
  std::optional<std::chrono::seconds> keep_for_;
  std::mutex mutex_;
  bool ready_ = false;
  std::set<std::filesystem::path> arriving_;
};

// The process's folders of received clipboard sets (under private_set_root("clipboard")).
SetFolders& clipboard_set_folders();

}  // namespace tovra
