/*
 * Merges only what is already queued: the outer loop waits for an event, the inner one never does.
 */
#include "input/forwarder.h"

#include <utility>

namespace tovra {

bool merge_moves(InputEvent& pending, const InputEvent& next) {
  auto* into = std::get_if<input_event::Move>(&pending);
  const auto* from = std::get_if<input_event::Move>(&next);
  if (into == nullptr || from == nullptr) return false;
  into->x = from->x;
  into->y = from->y;
  into->dx += from->dx;
  into->dy += from->dy;
  return true;
}

void run_input_forwarder(mpsc::Receiver<InputEvent>& events, const ForwardStep& forward) {
  while (auto first = events.recv()) {
    InputEvent pending = std::move(*first);
    while (auto next = events.try_recv()) {
      if (merge_moves(pending, *next)) continue;
      // The pending event leaves before its successor takes its place, so a button press cannot
      // overtake the move before it.
      forward(std::exchange(pending, std::move(*next)));
    }
    forward(std::move(pending));
  }
}

}  // namespace tovra
