#include "input/x11_inject.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>

#include "input/evdev_keys.h"

namespace tovra {

int32_t wheel_clicks(int32_t& rest, int32_t delta) {
  const int64_t total = int64_t{rest} + delta;
  const int64_t clicks = total / 120;  // toward zero: a part turn waits for the rest of it
  rest = static_cast<int32_t>(total - clicks * 120);
  return static_cast<int32_t>(clicks);
}

Result<std::unique_ptr<X11InjectSink>> X11InjectSink::create(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::unexpected(connection.error().context("injeção de entrada"));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor)) {
    return fail("injeção de entrada: o servidor X não tem a extensão XTEST");
  }
  return std::unique_ptr<X11InjectSink>(new X11InjectSink(std::move(*connection)));
}

void X11InjectSink::move_pointer(PointerPosition position) {
  Display* display = connection_.display();
  // Screen -1: the screen the pointer is on, the only one of a modern X display.
  XTestFakeMotionEvent(display, -1, position.pixel.x, position.pixel.y, CurrentTime);
  XFlush(display);
}

void X11InjectSink::button(MouseButton button, KeyDirection direction) {
  unsigned int x_button = 1;
  switch (button) {
    case MouseButton::left:
      x_button = 1;
      break;
    case MouseButton::right:
      x_button = 3;
      break;
    case MouseButton::middle:
      x_button = 2;
      break;
  }
  Display* display = connection_.display();
  XTestFakeButtonEvent(display, x_button, direction == KeyDirection::press, CurrentTime);
  XFlush(display);
}

void X11InjectSink::click(unsigned int x_button) {
  Display* display = connection_.display();
  XTestFakeButtonEvent(display, x_button, True, CurrentTime);
  XTestFakeButtonEvent(display, x_button, False, CurrentTime);
}

void X11InjectSink::wheel(WheelAxis axis, int32_t delta) {
  const bool vertical = axis == WheelAxis::vertical;
  // The injector clamps deltas to +-kMaxWheelDelta; the clamp here keeps the click loop short
  // whoever calls.
  delta = std::clamp(delta, -kMaxWheelDelta, kMaxWheelDelta);
  const int32_t clicks = wheel_clicks(wheel_rest_[vertical ? 0 : 1], delta);
  if (clicks == 0) return;
  // Wheel deltas are positive away from the user and to the right: X buttons 4 and 7.
  const unsigned int x_button = vertical ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
  for (int32_t i = 0; i < std::abs(clicks); ++i) click(x_button);
  XFlush(connection_.display());
}

void X11InjectSink::key(ScanCode code, KeyDirection direction) {
  const auto evdev = scan_code_to_evdev(code);
  if (!evdev) return;
  Display* display = connection_.display();
  XTestFakeKeyEvent(display, *evdev + kXKeycodeOffset, direction == KeyDirection::press,
                    CurrentTime);
  XFlush(display);
}

void X11InjectSink::sync() { XSync(connection_.display(), False); }

Rect X11InjectSink::virtual_screen() const {
  return Rect{0, 0, connection_.screen_width(), connection_.screen_height()};
}

std::optional<InputInjector> new_injector(X11InjectSink& sink) {
  auto injector = InputInjector::create(sink, sink.virtual_screen());
  if (!injector) return std::nullopt;
  return std::move(*injector);
}

}  // namespace tovra
