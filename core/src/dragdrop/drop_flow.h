// The two ends of a drag's move, free of any window system: the receiving computer places the set
// and answers; the sending computer, on the answer that placed its drag whole, sends the originals
// to the Trash.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dragdrop/drop_place.h"
#include "wire/msg.h"

namespace tovra {

// Places the received items of a drag from `from` (display name) into `folder` and tells it in the
// log; `answer` (empty when the source has no live session, or when this drag is no longer the
// source's newest) gets DragPlaced {count of placed items} when every item was placed, otherwise
// DragCancel; then one fileReceived per placed item, and the hint when the folder was not the one
// under the point.
void drop_receiver(const std::vector<std::filesystem::path>& items, const std::string& from,
                   const DropFolder& folder, const std::function<void(const Msg&)>& answer);

// The other side placed the drag whole: ends a drag still held here (`end_held_drag`, empty when
// none), then sends the originals to the Trash and says how it went.
void drop_completion(const std::vector<std::filesystem::path>& originals,
                     const std::string& peer_name, const std::function<void()>& end_held_drag,
                     const TrashFunction& trash = trash_path);

}  // namespace tovra
