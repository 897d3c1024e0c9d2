// The thread bodies that carry out what input capture queues: the cursor-warp thread, the only
// mover of the local cursor, and the debug forwarder. Each runs on a thread of its own until every
// sender of its channel is gone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "input/capture_platform.h"
#include "kit/mpsc.h"

namespace tovra {

// Parks (warps, then hides), places (shows, then warps) or shows the cursor for each command. It
// keeps hides and shows balanced: a show only follows a hide.
void run_cursor_warp(mpsc::Receiver<CursorCommand>& commands, CursorMover& mover);

// Hands each line to `status_line` as "[debug] {}".
void run_debug_forwarder(mpsc::Receiver<std::string>& lines,
                         const std::function<void(std::string_view)>& status_line);

}  // namespace tovra
