// The mouse hook while another computer is controlled: every message is swallowed (except the
// parking's own move) and turned into events; the virtual cursor decides when control returns.
// Hook thread, lock held.
#include "input/capture.h"
#include "input/virtual_cursor.h"

namespace tovra {

HookVerdict InputCapture::control_handling(InputState& state, const MouseMessage& message) {
  using input_event::Button;
  switch (message.action) {
    case MouseAction::move:
      return control_move(state, message.point);
    case MouseAction::left_down:
      state.left_down_remote = true;
      send_input_event(state, Button{0, true});
      break;
    case MouseAction::left_up:
      if (state.drag_out_sent) {
        // Files went over with the crossing: this release drops them there, and the local system
        // drag that still runs is ended.
        send_input_event(state, Button{0, false});
        state.drag_out_sent = false;
        state.buttons = 0;
        drop_window_.start_drag_cancel();
      } else {
        state.left_down_remote = false;
        send_input_event(state, Button{0, false});
      }
      break;
    case MouseAction::right_down:
    case MouseAction::right_up:
      send_input_event(state, Button{1, message.action == MouseAction::right_down});
      break;
    case MouseAction::middle_down:
    case MouseAction::middle_up:
      send_input_event(state, Button{2, message.action == MouseAction::middle_down});
      break;
    case MouseAction::wheel:
      send_input_event(state, input_event::Scroll{0, message.wheel_delta});
      break;
    case MouseAction::horizontal_wheel:
      send_input_event(state, input_event::Scroll{message.wheel_delta, 0});
      break;
    case MouseAction::other:
      break;
  }
  return HookVerdict::swallow;
}

HookVerdict InputCapture::control_move(InputState& state, Point point) {
  // The parking's own move reaches the system, so the cursor comes to rest there.
  if (point == state.parking) return HookVerdict::pass;
  const auto current = desktop_.cursor_position();
  if (!current || point == *current) return HookVerdict::swallow;
  if (!state.layout) {
    end_control(state, std::nullopt);
    return HookVerdict::pass;
  }

  // The delta is taken against the cursor's present position: the parking point once the
  // parking has taken effect, since every other move is swallowed.
  const int32_t dx = saturating_i32(static_cast<double>(point.x) - current->x);
  const int32_t dy = saturating_i32(static_cast<double>(point.y) - current->y);
  const CursorStep step = move_virtual_cursor(*state.layout, dx, dy, clock_.now());
  if (const auto* move = std::get_if<CursorMove>(&step)) {
    send_input_event(state, input_event::Move{move->x, move->y, move->dx, move->dy});
    return HookVerdict::swallow;
  }
  const Point back = std::get<CursorReturn>(step).point;
  if (state.left_down_remote) {
    // The left button is held over there: ask for the drag back; the button counts as held here
    // from now on, so its release drops what comes back.
    send_input_event(state, input_event::DragBackAsk{});
    state.left_down_remote = false;
    state.drag_back_pending = true;
    state.buttons |= kLeftBit;
  }
  end_control(state, back);
  return HookVerdict::swallow;
}

}  // namespace tovra
