/*
 * Nudges the pointer over a small drop window until the held drag hands over its paths or the
 * passes run out.
 */
#include "dragdrop/drag_probe.h"

namespace tovra {

std::optional<std::vector<std::string>> probe_local_drag(DragTarget& target,
                                                         InputInjector& injector,
                                                         std::optional<Point> pointer,
                                                         const std::function<void()>& pause) {
  if ((injector.held_buttons() & 1u) == 0 || !pointer) return std::nullopt;
  // Otherwise a list left from an earlier drag could be taken as this one's.
  target.clear_dropped_paths();
  constexpr int32_t half = kDragProbeSquare / 2;
  target.show(Rect{pointer->x - half, pointer->y - half, kDragProbeSquare, kDragProbeSquare});
  std::optional<std::vector<std::string>> found;
  for (int pass = 0; pass < kDragProbePasses && !found; ++pass) {
    if (pause) pause();
    // pass starts at 0, so the first nudge goes out and the twentieth ends back on the starting
    // point.
    const bool out = pass % 2 == 0;
    const double x = pointer->x + (out ? 2.0 : 0.0);
    injector.inject_input_event(
        input_event::Move{x, static_cast<double>(pointer->y), out ? 2.0 : -2.0, 0.0});
    found = target.take_dropped_paths();
  }
  target.hide();
  return found;
}

}  // namespace tovra
