// Which input of the desk window goes to the host. Input flows only while the window has the
// keyboard focus: a button press takes the focus, and losing it after input started sends one
// `Leave`, so that the host releases whatever is still held, and forgets the keys held here. The
// first pointer position after focus came sends `Enter`, the next ones `Move`; a wheel turn
// before that `Enter` and a key release whose press this window did not see send nothing.
// Positions are already in the host's desktop pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "wire/wire_types.h"

namespace tovra::desk {

namespace gate_event {
struct FocusGained {};
// Also an unmapped or destroyed window.
struct FocusLost {};
struct Pointer {
  double x = 0;
  double y = 0;
};
// `button` 0 left, 1 right, 2 middle, at the pointer position x, y.
struct Press {
  uint8_t button = 0;
  bool down = false;
  double x = 0;
  double y = 0;
};
// Raw wheel deltas, 120 per notch, positive away from the user (dy) and to the right (dx).
struct Wheel {
  int32_t dx = 0;
  int32_t dy = 0;
};
struct KeyChange {
  uint8_t hid = 0;
  bool down = false;
};
}  // namespace gate_event

using GateEvent = std::variant<gate_event::FocusGained, gate_event::FocusLost, gate_event::Pointer,
                               gate_event::Press, gate_event::Wheel, gate_event::KeyChange>;

struct GateOutcome {
  std::vector<InputEvent> send;
  // The window must ask for the keyboard focus (a press while it had none).
  bool take_focus = false;
  // The focus changed with this event.
  bool gained = false;
  bool lost = false;
};

class DeskInputGate {
 public:
  GateOutcome handle(const GateEvent& event);

  bool focused() const { return focused_; }
  bool input_started() const { return last_.has_value(); }

 private:
  void gain(GateOutcome& out);
  void pointer(double x, double y, GateOutcome& out);

  bool focused_ = false;
  // The last position sent since the last `Enter`; none while input has not started.
  std::optional<std::pair<double, double>> last_;
  std::set<uint8_t> held_keys_;
};

}  // namespace tovra::desk
