// The receiving side of a drag's set (Role Drop): the clip-set exchange into the per-user private
// folders of drag sets, never a shared temporary folder.
#pragma once

#include <filesystem>
#include <vector>

#include "kit/error.h"
#include "transfer/set_folders.h"
#include "wire/channel.h"

namespace tovra {

// The process's folders of received drag sets (under private_set_root("drag")).
SetFolders& drag_set_folders();

// Receives one drag set into a fresh folder of `folders`: the received top-level items, in the
// offer's order. A drag carries files only: an image set is refused after the exchange.
[[nodiscard]] Result<std::vector<std::filesystem::path>> receive_drag_set(SecureChannel& channel,
                                                                          SetFolders& folders);

}  // namespace tovra
