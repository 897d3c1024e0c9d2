/*
 * Keeps the state of input capture behind one mutex and moves it between watching a screen edge
 * and controlling another computer. Starting creates the channels and the state; until then the
 * other entries find no state and return early. Installing a layout decides whether control
 * survives the change, and the mouse hook picks its handler by the controlling flag. The private
 * helpers take the state by reference and do not lock, so their caller must already hold the
 * mutex.
 */
#include "input/capture.h"

#include <fmt/format.h>

#include <utility>

#include "kit/json_record.h"

namespace tovra {
namespace {

std::string rect_list_text(const std::vector<Rect>& monitors) {
  std::string out;
  json::debug_value(out, monitors);
  return out;
}

}  // namespace

void send_input_event(const InputState& state, InputEvent event) {
  (void)state.events.send(std::move(event));
}

InputCapture::InputCapture(CaptureDesktop& desktop, DropWindow& drop_window, Clock& clock)
    : desktop_(desktop), drop_window_(drop_window), clock_(clock) {}

CaptureChannels InputCapture::start(CaptureOptions options) {
  auto [event_sender, event_receiver] = mpsc::channel<InputEvent>();
  auto [cursor_sender, cursor_receiver] = mpsc::channel<CursorCommand>();
  std::optional<mpsc::Sender<std::string>> debug_sender;
  std::optional<mpsc::Receiver<std::string>> debug_receiver;
  if (options.debug == DebugLines::on) {
    auto [sender, receiver] = mpsc::channel<std::string>();
    debug_sender.emplace(std::move(sender));
    debug_receiver.emplace(std::move(receiver));
  }
  {
    // The channels are built before the lock is taken, so a hook waits only while the state is
    // replaced.
    std::lock_guard lock(mutex_);
    state_.emplace(InputState{.events = std::move(event_sender),
                              .cursor = std::move(cursor_sender),
                              .debug = std::move(debug_sender),
                              .mouse_scale_text = std::move(options.mouse_scale_text),
                              .last_debug_at = clock_.now()});
  }
  return CaptureChannels{std::move(event_receiver), std::move(cursor_receiver),
                         std::move(debug_receiver)};
}

void InputCapture::debug_line(InputState& state, std::string line) {
  if (state.debug) (void)state.debug->send(std::move(line));
}

void InputCapture::apply_input_layout(const InputLayout& layout) {
  std::lock_guard lock(mutex_);
  if (!state_) return;
  InputState& state = *state_;
  // Only the routing is cleared: the channels and the held keys stay in the state, so a later
  // layout works without another start.
  if (layout.link.kind == EdgeLinkKind::no_target) {
    end_control(state, std::nullopt);
    state.layout.reset();
    state.held_drag.reset();
    return;
  }

  const Rect primary = desktop_.primary_monitor();
  std::vector<Rect> local = desktop_.monitors();
  // With no monitor reported, the whole virtual desktop stands in as a single one, so the layout
  // is never built from an empty list.
  if (local.empty()) local.push_back(desktop_.virtual_screen());
  std::optional<std::string_view> scale_text;
  if (state.mouse_scale_text) scale_text = *state.mouse_scale_text;
  const double scale = mouse_scale(layout.remote_monitors, primary.w, scale_text);

  // Control goes on only across the same edge to the same computer; it then keeps its place.
  const bool same_crossing =
      state.layout && layout.edge == state.edge && layout.peer == state.layout->peer;
  // This runs before the new parking point is stored, so the cursor is shown at the point where it
  // was parked. The comparison above likewise needs the old edge, which is overwritten below.
  if (state.controlling && !same_crossing) end_control(state, std::nullopt);
  if (!same_crossing) state.held_drag.reset();
  state.edge = layout.edge;
  state.mode = layout.mode;
  // Pushes counted against the previous layout do not carry over, even when the edge is the same.
  state.edge_moves = 0;
  state.parking = parking_point(primary);

  if (state.debug) {
    debug_line(state, fmt::format("monitores: {}", rect_list_text(local)));
    std::string edge_text;
    json::debug_value(edge_text, layout.edge);
    debug_line(state,
               fmt::format("borda {}, tela do outro {}, escala {:.2f}, estacionamento ({}, {})",
                           edge_text, rect_list_text(layout.remote_monitors), scale,
                           state.parking.x, state.parking.y));
  }

  LayoutState installed =
      build_input_layout(layout.edge, local, layout.remote_monitors, scale, clock_.now());
  installed.corners = layout.corners;
  installed.link = layout.link;
  installed.peer = layout.peer;
  // Control still held here means the crossing is the same, which implies an old layout exists to
  // dereference. It must be read before the next line replaces it.
  if (state.controlling) keep_crossing(*state.layout, installed);
  state.layout = std::move(installed);
}

void InputCapture::give_back() {
  std::lock_guard lock(mutex_);
  if (state_) end_control(*state_, std::nullopt);
}

void InputCapture::set_grab(InputGrab* grab) {
  // Grab calls run under this lock too, so once this returns no hook is still using the former
  // grab.
  std::lock_guard lock(mutex_);
  grab_ = grab;
}

bool InputCapture::take_grab(InputState& state) {
  if (!grab_ || grab_->take(state.parking)) {
    state.grab_refused = false;
    return true;
  }
  // The flag limits the report to the first refusal: three failed takes in a row call refused()
  // once, and a successful take rearms it.
  if (!state.grab_refused) {
    state.grab_refused = true;
    grab_->refused();
  }
  return false;
}

void InputCapture::begin_control(InputState& state, PointF entry) {
  // Button and modifier flags left from an earlier control are cleared, so each one starts with
  // nothing held.
  state.controlling = true;
  state.left_down_remote = false;
  state.drag_back_pending = false;
  state.ctrl_down = false;
  state.alt_down = false;
  send_input_event(state, input_event::Enter{entry.x, entry.y});
  (void)state.cursor.send(CursorCommand{CursorCommand::Kind::park, state.parking});
}

void InputCapture::end_control(InputState& state, std::optional<Point> return_point) {
  // Callers need not check first: a repeated call returns here and sends no second Leave.
  if (!state.controlling) return;
  state.controlling = false;
  state.drag_out_sent = false;
  send_input_event(state, input_event::Leave{});
  // A return point puts the cursor there; without one it reappears at the parking point.
  if (return_point) {
    (void)state.cursor.send(CursorCommand{CursorCommand::Kind::place, *return_point});
  } else {
    (void)state.cursor.send(CursorCommand{CursorCommand::Kind::show, state.parking});
  }
}

bool InputCapture::retry_drag_crossing() {
  std::lock_guard lock(mutex_);
  if (!state_) return false;
  return retry_held_drag(*state_);
}

HookVerdict InputCapture::mouse_hook(const MouseMessage& message) {
  // Input this program injects, here or as a controlled peer, is never captured.
  if (message.origin == InputOrigin::injected) return HookVerdict::pass;
  std::lock_guard lock(mutex_);
  if (!state_) return HookVerdict::pass;
  return state_->controlling ? control_handling(*state_, message) : edge_handling(*state_, message);
}

}  // namespace tovra
