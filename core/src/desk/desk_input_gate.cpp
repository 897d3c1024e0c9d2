/*
 * Turns one window event at a time into the events to send, steered by two pieces of state:
 * focused_ opens the gate, and last_ holds a position once Enter has gone out. Losing the focus
 * clears both, so last_ is never set without focus.
 */
#include "desk/desk_input_gate.h"

namespace tovra::desk {

void DeskInputGate::gain(GateOutcome& out) {
  if (!focused_) out.gained = true;
  focused_ = true;
}

void DeskInputGate::pointer(double x, double y, GateOutcome& out) {
  if (!focused_) return;
  // After Enter at (100, 50), a pointer at (103, 48) sends Move with the deltas 3 and -2.
  if (last_) {
    out.send.emplace_back(input_event::Move{x, y, x - last_->first, y - last_->second});
  } else {
    out.send.emplace_back(input_event::Enter{x, y});
  }
  last_ = {x, y};
}

GateOutcome DeskInputGate::handle(const GateEvent& event) {
  GateOutcome out;
  if (std::holds_alternative<gate_event::FocusGained>(event)) {
    gain(out);
  } else if (std::holds_alternative<gate_event::FocusLost>(event)) {
    if (focused_) out.lost = true;
    focused_ = false;
    if (last_) out.send.emplace_back(input_event::Leave{});
    last_.reset();
    held_keys_.clear();
  } else if (const auto* p = std::get_if<gate_event::Pointer>(&event)) {
    pointer(p->x, p->y, out);
  } else if (const auto* press = std::get_if<gate_event::Press>(&event)) {
    if (press->down && !focused_) {
      out.take_focus = true;
      gain(out);
    }
    // The position goes first, so a click that takes the focus sends Enter, then Button.
    pointer(press->x, press->y, out);
    if (last_) out.send.emplace_back(input_event::Button{press->button, press->down});
  } else if (const auto* wheel = std::get_if<gate_event::Wheel>(&event)) {
    if (last_) out.send.emplace_back(input_event::Scroll{wheel->dx, wheel->dy});
  } else if (const auto* key = std::get_if<gate_event::KeyChange>(&event)) {
    if (!focused_) return out;
    if (key->down) {
      // A repeated press is sent again but held once, so one release clears it and a second is
      // dropped.
      held_keys_.insert(key->hid);
      out.send.emplace_back(input_event::Key{key->hid, true});
    } else if (held_keys_.erase(key->hid) > 0) {
      out.send.emplace_back(input_event::Key{key->hid, false});
    }
  }
  return out;
}

}  // namespace tovra::desk
