// The mouse hook while no other computer is controlled: tracks the local buttons, applies the pass
// mode at the linked edge, and hands a drag over with the crossing. Hook thread, lock held.
#include <fmt/format.h>

#include "input/capture.h"
#include "input/crossing.h"

namespace tovra {

HookVerdict InputCapture::edge_handling(InputState& state, const MouseMessage& message) {
  switch (message.action) {
    case MouseAction::move:
      return edge_move(state, message.point);
    case MouseAction::left_down:
      state.buttons |= kLeftBit;
      break;
    case MouseAction::right_down:
      state.buttons |= kRightBit;
      break;
    case MouseAction::middle_down:
      state.buttons |= kMiddleBit;
      break;
    case MouseAction::left_up:
      state.buttons &= static_cast<uint8_t>(~kLeftBit);
      // Let go before the source did: its drag was already ended, and nothing goes over.
      state.held_drag.reset();
      if (state.drag_back_pending) {
        state.drag_back_pending = false;
        send_input_event(state, input_event::DragBackDrop{});
      }
      if (state.drop_window_shown) {
        drop_window_.hide();
        state.drop_window_shown = false;
      }
      break;
    case MouseAction::right_up:
      state.buttons &= static_cast<uint8_t>(~kRightBit);
      break;
    case MouseAction::middle_up:
      state.buttons &= static_cast<uint8_t>(~kMiddleBit);
      break;
    default:
      break;
  }
  return HookVerdict::pass;
}

HookVerdict InputCapture::edge_move(InputState& state, Point point) {
  const auto now = clock_.now();
  if (state.debug && now - state.last_debug_at > kCursorDebugInterval) {
    state.last_debug_at = now;
    debug_line(state, fmt::format("cursor em ({}, {}), botões {}, destino {}", point.x, point.y,
                                  state.buttons, state.layout ? "true" : "false"));
  }

  if (state.buttons == 0) {
    std::optional<PointF> entry;
    if (state.layout) entry = edge_crossing(*state.layout, point, now);
    if (!entry) {
      state.edge_moves = 0;
      state.grab_refused = false;
      return HookVerdict::pass;
    }
    ++state.edge_moves;
    switch (state.mode) {
      case PassMode::push:
        if (state.edge_moves <= kPushMovesBeforeCrossing) return HookVerdict::pass;
        break;
      case PassMode::touch:
        break;
      case PassMode::ctrl:
        if (!desktop_.ctrl_held()) return HookVerdict::pass;
        break;
    }
    // Another program holding the pointer or the keyboard keeps the cursor here; each further
    // push tries again.
    if (!take_grab(state)) return HookVerdict::pass;
    state.edge_moves = 0;
    begin_control(state, *entry);
    return HookVerdict::swallow;
  }

  if (state.buttons == kLeftBit) {
    if (state.held_drag) {
      retry_held_drag(state);
      return state.controlling ? HookVerdict::swallow : HookVerdict::pass;
    }
    // The drag hand-off: the border window under the cursor catches the dragged file list, and
    // the move that finds it carries the files over with the crossing.
    std::optional<PointF> entry;
    if (state.layout) entry = edge_crossing(*state.layout, point, now);
    if (!entry) {
      if (state.drop_window_shown) {
        drop_window_.hide();
        state.drop_window_shown = false;
      }
      return HookVerdict::pass;
    }
    if (!state.drop_window_shown) {
      drop_window_.clear_dropped_paths();
      const bool vertical_edge = state.edge == Edge::left || state.edge == Edge::right;
      const Rect area =
          vertical_edge
              ? Rect{saturating_i32(point.x - 2.0), saturating_i32(point.y - 150.0), 5, 300}
              : Rect{saturating_i32(point.x - 150.0), saturating_i32(point.y - 2.0), 300, 5};
      drop_window_.show(area);
      state.drop_window_shown = true;
      return HookVerdict::pass;
    }
    auto paths = drop_window_.take_dropped_paths();
    if (!paths) return HookVerdict::pass;
    if (!grab_ || grab_->take(state.parking)) {
      cross_with_drag(state, std::move(*paths), *entry);
      return HookVerdict::swallow;
    }
    // The source holds the pointer and the keyboard for its drag and would keep them until the
    // button goes up: Escape ends its drag here, and the crossing waits for it to let go.
    state.held_drag = HeldDragCrossing{std::move(*paths), *entry, now + kHeldDragWait};
    drop_window_.start_drag_escape();
    if (state.debug)
      debug_line(state, "o arrasto segura o mouse; terminando-o aqui para atravessar");
    return HookVerdict::pass;
  }
  return HookVerdict::pass;
}

void InputCapture::cross_with_drag(InputState& state, std::vector<std::string> paths,
                                   PointF entry) {
  drop_window_.hide();
  state.drop_window_shown = false;
  state.grab_refused = false;
  if (state.debug) {
    debug_line(state, fmt::format("atravessando com {} arquivo(s) arrastado(s)", paths.size()));
  }
  send_input_event(state, input_event::DragOut{std::move(paths)});
  begin_control(state, entry);
  state.drag_out_sent = true;
}

bool InputCapture::retry_held_drag(InputState& state) {
  if (!state.held_drag) return false;
  if (state.controlling || !state.layout || state.buttons != kLeftBit) {
    state.held_drag.reset();
    return false;
  }
  if (!grab_ || grab_->take(state.parking)) {
    HeldDragCrossing held = std::move(*state.held_drag);
    state.held_drag.reset();
    cross_with_drag(state, std::move(held.paths), held.entry);
    return false;
  }
  if (clock_.now() < state.held_drag->until) return true;
  // Still held: refused as any other grab, and the files stay here.
  state.held_drag.reset();
  if (!state.grab_refused) {
    state.grab_refused = true;
    grab_->refused();
  }
  return false;
}

}  // namespace tovra
