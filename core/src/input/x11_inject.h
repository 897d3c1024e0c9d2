// Synthetic input on an X display through the XTest extension: the InjectSink of this platform.
// Pointer moves are absolute, in root-window pixels; buttons are X buttons 1 (left), 3 (right)
// and 2 (middle); the wheel turns in clicks of 120 (buttons 4/5 up/down, 6/7 left/right), the
// remainder of each axis kept for the next turn; keys go by evdev code as X key code - 8, so the
// local keyboard layout decides the character. One sink per feeding thread: it owns an X
// connection of its own and no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "input/injector.h"
#include "input/x11_display.h"
#include "kit/error.h"

namespace tovra {

// How many clicks a wheel delta makes, carrying what is left below 120 over in `rest` (which
// keeps the sign of the unfinished turn). Positive clicks are up (vertical) or right
// (horizontal).
int32_t wheel_clicks(int32_t& rest, int32_t delta);

class X11InjectSink final : public InjectSink {
 public:
  // Opens DISPLAY (or `display_name`) and checks that the server has XTest.
  [[nodiscard]] static Result<std::unique_ptr<X11InjectSink>> create(
      const std::string& display_name = {});

  void move_pointer(PointerPosition position) override;
  void button(MouseButton button, KeyDirection direction) override;
  void wheel(WheelAxis axis, int32_t delta) override;
  void key(ScanCode code, KeyDirection direction) override;

  // Returns once the server has handled every action sent so far (a round trip); actions are
  // only flushed, so another client may see them later than this sink's own next request.
  void sync();

  // The virtual desktop pointer positions refer to: the whole root window.
  Rect virtual_screen() const;

 private:
  explicit X11InjectSink(XConnection connection) : connection_(std::move(connection)) {}
  void click(unsigned int x_button);

  XConnection connection_;
  std::array<int32_t, 2> wheel_rest_{};  // vertical, horizontal
};

// An injector for the sink's virtual desktop, or none when it is narrower or lower than 2 px.
// The sink is borrowed and must outlive the injector.
std::optional<InputInjector> new_injector(X11InjectSink& sink);

}  // namespace tovra
