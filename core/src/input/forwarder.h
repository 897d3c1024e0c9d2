// The input forwarding thread: takes the events that the hooks queue and hands them one by one to
// the daemon's per-event step, merging runs of queued moves so the peer's cursor follows the
// latest position. One thread; it takes no lock of input capture.
#pragma once

#include <functional>

#include "kit/mpsc.h"
#include "wire/wire_types.h"

namespace tovra {

// The daemon's per-event step (it sends the event to the controlled peer); takes the event over.
using ForwardStep = std::function<void(InputEvent)>;

// Folds `next` into `pending` when both are moves: the last position and the summed deltas.
// False, with `pending` untouched, otherwise.
bool merge_moves(InputEvent& pending, const InputEvent& next);

// Runs until the channel is disconnected and drained. Events keep their order; only runs of
// consecutive moves become one.
void run_input_forwarder(mpsc::Receiver<InputEvent>& events, const ForwardStep& forward);

}  // namespace tovra
