// The per-user private folders that received sets are stored in (clipboard sets now, drag sets
// too): a root of mode 0700 under the runtime folder (XDG_RUNTIME_DIR) or else the cache folder,
// owned by this user and never a link, holding one fresh folder per set. A set being received is
// never removed by another; the older sets go only when a newer one is complete, and whatever an
// earlier run left is swept when the root is first used.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

// $XDG_RUNTIME_DIR/tovra/<kind>, else ($XDG_CACHE_HOME or ~/.cache)/tovra/<kind>; each level made
// 0700 and checked: a directory, not a link, owned by this user, closed to others.
[[nodiscard]] Result<std::filesystem::path> private_set_root(std::string_view kind);

// Makes `folder` (one level) or checks it as private_set_root does.
[[nodiscard]] Status ensure_private_folder(const std::filesystem::path& folder);

class SetFolders {
 public:
  // A root that is made (and swept) at the first begin.
  explicit SetFolders(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // A new, empty folder for one set (named by the clock's microseconds, with a suffix when
  // taken), marked as arriving.
  [[nodiscard]] Result<std::filesystem::path> begin();
  // The set arrived whole: it stays; every other set not arriving is removed.
  void complete(const std::filesystem::path& set);
  // The set failed: its folder goes.
  void abandon(const std::filesystem::path& set);
  // Makes the root and removes whatever an earlier run left in it (at the daemon's start).
  void sweep();

 private:
  void remove_others_locked(const std::filesystem::path& keep);

  std::filesystem::path root_;
  std::mutex mutex_;
  bool ready_ = false;
  std::set<std::filesystem::path> arriving_;
};

// The process's folders of received clipboard sets (under private_set_root("clipboard")).
SetFolders& clipboard_set_folders();

}  // namespace tovra
