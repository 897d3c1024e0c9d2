// The forwarding step: local input, captured at the edge, goes to the controlled computer.
#include <fmt/format.h>

#include <utility>

#include "daemon/input_sharing.h"
#include "daemon/liveness.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

void InputSharing::forward_input_event(DaemonState& state, InputEvent event) {
  const DaemonSession route = state.input_route.copy().value_or(nullptr);

  // The drags take their events (and the release that drops an outgoing drag); the local-only
  // drag events never reach the writer.
  if (platform_.drag_step && platform_.drag_step(route, event)) return;
  if (std::holds_alternative<input_event::DragOut>(event) ||
      std::holds_alternative<input_event::DragBackAsk>(event) ||
      std::holds_alternative<input_event::DragBackDrop>(event)) {
    return;
  }

  // Everything from an Enter to its Leave goes to the computer that took the Enter, even when the
  // route has moved on meanwhile: a route change ends control first, so the old computer gets its
  // Leave before the new one gets anything.
  DaemonSession target;
  const bool is_leave = std::holds_alternative<input_event::Leave>(event);
  if (std::holds_alternative<input_event::Enter>(event) && session_silent(state, route)) {
    // The computer has not been heard from for too long: the pointer stays here. The liveness
    // check takes it out of the route and says so.
    {
      std::lock_guard lock(control_mutex_);
      control_out_ = false;
    }
    control_ended_.notify_all();
    clear_input_layout();
    return;
  }
  if (std::holds_alternative<input_event::Enter>(event)) {
    std::string id = route ? route->peer_id() : std::string{};
    std::string name = route ? peer_display_name(id) : std::string{};
    status_line(fmt::format(
        "→ teclado e mouse em {} (Ctrl+Alt+F12 no Windows ou Control+Option+Esc no Mac traz de "
        "volta)",
        name));
    state.control_target.with_lock([&](auto& target) { target = ControlSource{id, name}; });
    publish_event(ui_event::ControlAway{name});
    target = route;
    entered_session_ = route;
    std::lock_guard lock(control_mutex_);
    control_out_ = true;
  } else if (is_leave) {
    status_line_str("← teclado e mouse de volta");
    state.control_target.with_lock([](auto& target) { target.reset(); });
    publish_event(ui_event::ControlBack{});
    target = entered_session_ ? entered_session_ : route;
    entered_session_.reset();
  } else {
    target = entered_session_ ? entered_session_ : route;
  }

  bool sent = target && send_msg(*target, msg::Input{std::move(event)}).has_value();
  if (is_leave || !sent) {
    {
      std::lock_guard lock(control_mutex_);
      control_out_ = false;
    }
    control_ended_.notify_all();
  }
  // Control has already ended here when a Leave goes out: nothing more to undo if it is lost.
  if (sent || is_leave) return;

  entered_session_.reset();
  // Control ends; a layout installed meanwhile for another computer stays.
  if (!target || target == state.input_route.copy().value_or(nullptr)) clear_input_layout();
  bool had_target = state.control_target.with_lock(
      [](auto& target) { return std::exchange(target, std::nullopt).has_value(); });
  if (had_target) publish_event(ui_event::ControlBack{});
}

}  // namespace tovra
