// Finding the files of a drag in progress on this screen while another computer controls it: the
// drag border window is shown as a small square under the pointer and the pointer is nudged back
// and forth by injected moves until the drag reports its files to the window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dragdrop/drag_target.h"
#include "input/geometry.h"
#include "input/injector.h"

namespace tovra {

// Passes of the probe, one nudge each (about 600 ms at 30 ms a pass).
inline constexpr int kDragProbePasses = 20;
// The square shown under the pointer.
inline constexpr int32_t kDragProbeSquare = 80;

// The paths of the drag held on this screen by the injector's left button, or none. Without the
// left button held by `injector` (no drag can be in progress through injected input) or without a
// pointer position, none at once and nothing is shown. Otherwise: the window's list is cleared, the
// square shown centred on `pointer`, then each pass waits `pause`, moves the pointer 2 px right of
// `pointer` (odd passes) or back onto it (even passes) and takes the window's list; the first list
// found ends the probe. The square is hidden at the end.
std::optional<std::vector<std::string>> probe_local_drag(DragTarget& target,
                                                         InputInjector& injector,
                                                         std::optional<Point> pointer,
                                                         const std::function<void()>& pause);

}  // namespace tovra
