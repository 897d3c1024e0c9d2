// The file-system side of a drag between computers: which folder a drop lands in, placing the
// received items there without ever overwriting anything, and sending the originals to the Trash
// once the other computer has placed them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "kit/error.h"

namespace tovra {

// What lies under the drop point, as the X side tells it.
enum class DropSurface {
  desktop,  // the root window or a window of type desktop
  other,    // any other window: file managers do not tell their folder
};

struct DropFolder {
  std::filesystem::path path;
  // True when it is the folder under the point; false for the received-files folder used instead.
  bool under_point = false;

  bool operator==(const DropFolder&) const = default;
};

// The desktop folder (XDG_DESKTOP_DIR, else ~/Desktop); none when it cannot be told.
std::optional<std::filesystem::path> desktop_dir();

// The desktop folder for a drop on the desktop when it is an existing folder; otherwise the
// received-files folder with the flag false.
DropFolder drop_target_folder(DropSurface surface);

// Moves each received item into `folder` (made with its parents) under its own name or the next
// free numbered one, never replacing anything: on the folder's file system the item's files and
// folders are put on the disk, then a rename that refuses to replace gives it its name; across
// file systems a copy is made under a hidden partial name in the folder, put on the disk and then
// renamed without replacing, after which the received item goes. Either way the folder's entries
// are put on the disk after the rename. The final paths, in the items' order. A failure stops at
// that item, which stays where it was (a failed copy removes only what it made itself); items
// placed before it stay.
[[nodiscard]] Result<std::vector<std::filesystem::path>> place_received_items(
    const std::vector<std::filesystem::path>& items, const std::filesystem::path& folder);

// Sends one path to the user's Trash (never a plain delete).
using TrashFunction = std::function<Status(const std::filesystem::path&)>;

// The freedesktop Trash, through GIO.
[[nodiscard]] Status trash_path(const std::filesystem::path& path);

// Sends each original to the Trash in order; one that no longer exists is skipped. The first
// refusal stops with "{path} não foi para a Lixeira" and leaves it and the rest where they are.
[[nodiscard]] Status recycle_originals(const std::vector<std::filesystem::path>& originals,
                                       const TrashFunction& trash = trash_path);

}  // namespace tovra
