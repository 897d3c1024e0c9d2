// The receiving side of a drag's set (Role Drop): the clip-set exchange into the per-user private
// folders of drag sets, never a shared temporary folder, and on the file system the drops land on
// so that placing a set is a rename, not a copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "kit/error.h"
#include "transfer/set_folders.h"
#include "wire/channel.h"

namespace tovra {

// How long a received drag set may wait for its drop before a newer set may sweep it.
inline constexpr std::chrono::seconds kDragSetKeep{3600};

// ($XDG_CACHE_HOME or ~/.cache)/tovra/drag, made 0700 (its failure is the result); when it lies
// on another file system than the received-files folder, the hidden private folder
// ".tovra-arrastados" inside that folder instead.
[[nodiscard]] Result<std::filesystem::path> drag_set_root();

// The process's folders of received drag sets (under drag_set_root()). A set that arrives sweeps
// only the sets older than kDragSetKeep: the others may still wait for their drop.
SetFolders& drag_set_folders();

// Receives one drag set into a fresh folder of `folders`: the received top-level items, in the
// offer's order. A drag carries files only: an item offered as an image is stored as a file.
[[nodiscard]] Result<std::vector<std::filesystem::path>> receive_drag_set(SecureChannel& channel,
                                                                          SetFolders& folders);

}  // namespace tovra
