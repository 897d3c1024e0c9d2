// The platform's part of a drag between computers. The edge handling and the drag-back probe drive
// its border window (the DropWindow members: show the catching strip or square, learn the files a
// local drag carries onto it, hide it); the receiving side asks it what lies under the drop point;
// the sending side asks it to end a drag still held on this screen. The window refuses every drop,
// so the program that started the drag keeps its files until the other computer has placed them.
//
// Threads: every member may be called from any thread and returns at once (the window's work is
// handed to its own thread), except end_local_drag, which blocks for its short sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dragdrop/drop_place.h"
#include "input/capture_platform.h"
#include "input/geometry.h"

namespace tovra {

class DragTarget : public DropWindow {
 public:
  // From DropWindow:
  //   show(area)             maps the catching window over `area` (virtual-desktop pixels), above
  //                          everything and never focused; a width or height below 2 becomes 1.
  //   hide()                 unmaps it.
  //   clear_dropped_paths()  forgets the file list learnt so far.
  //   take_dropped_paths()   the local paths of the files a drag brought onto the window (in the
  //                          source's order), taken away; none while nothing came, and none (the
  //                          slot emptied) when the drag carried no local files.
  //   start_drag_cancel()    end_local_drag on a thread of its own.
  //   start_drag_escape()    Escape pressed and released, on a thread of its own.

  // What lies under `point` (virtual-desktop pixels) on this screen: the desktop (the root window
  // or a window of type desktop) or any other window.
  virtual DropSurface surface_at(Point point) = 0;
  // Ends a drag still held on this screen without a drop: Escape pressed and released, a pause of
  // 30 ms, then the left button released where the pointer is. Blocks for that.
  virtual void end_local_drag() = 0;
};

// A target for a computer where no window serves drags: nothing is ever caught, every point lies
// over `other`, and ending a drag does nothing.
class NoDragTarget final : public DragTarget {
 public:
  void show(Rect) override {}
  void hide() override {}
  void clear_dropped_paths() override {}
  std::optional<std::vector<std::string>> take_dropped_paths() override { return std::nullopt; }
  void start_drag_cancel() override {}
  void start_drag_escape() override {}
  DropSurface surface_at(Point) override { return DropSurface::other; }
  void end_local_drag() override {}
};

}  // namespace tovra
