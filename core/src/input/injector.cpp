/*
 * Replays a peer's input events through the sink and remembers which keys and buttons are down.
 * Presses and releases update that record before they are sent, and a Leave, an explicit release
 * or destruction uses it to let go of what is still held. Pointer events take another path: they
 * are converted against the screen rectangle fixed at creation and leave the record alone.
 */
#include "input/injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tovra {
namespace {

// Absolute pointer devices span 0..65535 over the whole virtual desktop.
constexpr double kAbsoluteRange = 65535.0;

int32_t wheel_delta(int32_t delta) { return std::clamp(delta, -kMaxWheelDelta, kMaxWheelDelta); }

template <class... Fs>
struct Visitor : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Gives one position in two forms, device range and desktop pixels. On a desktop starting at x
// -1920 and 3840 wide, x 0 is 1920 pixels in, so the normalized value is round(1920 * 65535 /
// 3839) = 32776 and the pixel is 0. Points outside are clamped to the border.
std::optional<PointerPosition> pointer_position(const Rect& screen, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const double span_x = std::max(static_cast<double>(screen.w) - 1, 1.0);
  const double span_y = std::max(static_cast<double>(screen.h) - 1, 1.0);
  const double rx = clamp_between(x - screen.x, 0, span_x);
  const double ry = clamp_between(y - screen.y, 0, span_y);
  PointerPosition position;
  position.normalized.x = saturating_i32(std::round(rx * kAbsoluteRange / span_x));
  position.normalized.y = saturating_i32(std::round(ry * kAbsoluteRange / span_y));
  position.pixel.x = saturating_i32(std::round(rx) + screen.x);
  position.pixel.y = saturating_i32(std::round(ry) + screen.y);
  return position;
}

Result<InputInjector> InputInjector::create(InjectSink& sink, Rect screen) {
  // Absolute positions are divided by the size minus one, so each side needs at least two pixels.
  if (screen.w < 2 || screen.h < 2) {
    return fail(fmt::format("área de trabalho virtual pequena demais para injetar ({}x{})",
                            screen.w, screen.h));
  }
  return InputInjector(sink, screen);
}

// The source loses its sink and its record, so its destructor releases nothing. Otherwise moving a
// fresh injector into its owner could let go of keys the new object still counts as held.
InputInjector::InputInjector(InputInjector&& other) noexcept
    : sink_(std::exchange(other.sink_, nullptr)),
      screen_(other.screen_),
      held_keys_(std::move(other.held_keys_)),
      held_buttons_(std::exchange(other.held_buttons_, 0)) {
  other.held_keys_.clear();
}

InputInjector::~InputInjector() {
  if (sink_ != nullptr) release_held_keys();
}

void InputInjector::place(double x, double y) {
  // Coordinates come from a peer: a non-finite one moves nothing.
  if (auto position = pointer_position(screen_, x, y)) sink_->move_pointer(*position);
}

void InputInjector::press_button(uint8_t button, bool down) {
  // Must precede the shift and the cast, which rely on 0, 1 and 2 being the button numbers; the
  // middle button's bit is 4.
  if (button > 2) return;
  const uint8_t bit = static_cast<uint8_t>(1u << button);
  if (down) {
    held_buttons_ |= bit;
  } else {
    held_buttons_ &= static_cast<uint8_t>(~bit);
  }
  sink_->button(static_cast<MouseButton>(button),
                down ? KeyDirection::press : KeyDirection::release);
}

void InputInjector::press_key(uint8_t hid, bool down) {
  auto code = hid_to_scan_code(hid);
  // A key without a scan code is dropped before it is recorded, so nothing is held that could not
  // be released.
  if (!code) return;
  if (down) {
    held_keys_.insert(hid);
  } else {
    held_keys_.erase(hid);  // the release goes out whether or not the key was held
  }
  sink_->key(*code, down ? KeyDirection::press : KeyDirection::release);
}

void InputInjector::inject_input_event(const InputEvent& event) {
  if (sink_ == nullptr) return;
  // Drag events such as DragOut match none of the specific handlers and inject nothing.
  std::visit(Visitor{
                 [&](const input_event::Enter& e) { place(e.x, e.y); },
                 [&](const input_event::Move& e) { place(e.x, e.y); },
                 [&](const input_event::Leave&) { release_held_keys(); },
                 [&](const input_event::Button& e) { press_button(e.button, e.down); },
                 [&](const input_event::Scroll& e) {
                   // An axis with no movement sends nothing, and a diagonal scroll goes out as two
                   // wheel events, vertical first.
                   if (e.dy != 0) sink_->wheel(WheelAxis::vertical, wheel_delta(e.dy));
                   if (e.dx != 0) sink_->wheel(WheelAxis::horizontal, wheel_delta(e.dx));
                 },
                 [&](const input_event::Key& e) { press_key(e.hid, e.down); },
                 [](const auto&) {},
             },
             event);
}

void InputInjector::release_held_keys() {
  if (sink_ == nullptr) return;
  // A copy, because the loop erases from held_keys_ while walking the keys. Each entry is cleared
  // as its release goes out, so a second call sends nothing.
  const std::vector<uint8_t> keys(held_keys_.begin(), held_keys_.end());
  for (uint8_t hid : keys) {
    auto code = hid_to_scan_code(hid);
    if (!code) continue;
    held_keys_.erase(hid);
    sink_->key(*code, KeyDirection::release);
  }
  constexpr MouseButton kOrder[] = {MouseButton::left, MouseButton::right, MouseButton::middle};
  for (MouseButton button : kOrder) {
    const uint8_t bit = static_cast<uint8_t>(1u << static_cast<uint8_t>(button));
    if (held_buttons_ & bit) {
      held_buttons_ &= static_cast<uint8_t>(~bit);
      sink_->button(button, KeyDirection::release);
    }
  }
}

}  // namespace tovra
