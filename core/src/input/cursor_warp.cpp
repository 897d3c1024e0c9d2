/*
 * Two queue-draining loops, one driving the cursor mover and one printing debug lines; each blocks
 * on its queue and returns once recv yields nothing.
 */
#include "input/cursor_warp.h"

#include <fmt/format.h>

namespace tovra {

void run_cursor_warp(mpsc::Receiver<CursorCommand>& commands, CursorMover& mover) {
  bool hidden = false;
  auto show = [&] {
    if (hidden) mover.set_visible(true);
    hidden = false;
  };
  while (auto command = commands.recv()) {
    switch (command->kind) {
      case CursorCommand::Kind::park:
        mover.warp(command->point);
        // Parking twice in a row warps again but hides once, so a single show undoes it.
        if (!hidden) mover.set_visible(false);
        hidden = true;
        break;
      case CursorCommand::Kind::place:
        show();
        mover.warp(command->point);
        break;
      case CursorCommand::Kind::show:
        show();
        break;
    }
  }
  // The queue may close while the cursor is parked; this keeps it from staying hidden.
  show();
}

void run_debug_forwarder(mpsc::Receiver<std::string>& lines,
                         const std::function<void(std::string_view)>& status_line) {
  while (auto line = lines.recv()) status_line(fmt::format("[debug] {}", *line));
}

}  // namespace tovra
