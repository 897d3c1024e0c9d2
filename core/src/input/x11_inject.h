// Synthetic input on an X display through the XTest extension: the InjectSink of this platform.
// Pointer moves are absolute, in root-window pixels; buttons are X buttons 1 (left), 3 (right)
// and 2 (middle); the wheel turns in clicks of 120 (buttons 4/5 up/down, 6/7 left/right), the
// remainder of each axis kept for the next turn; keys go by evdev code as X key code - 8, so the
// local keyboard layout decides the character.
//
// Every sink remembers the keys and buttons it holds down on the server, so that they can be let
// go from outside the thread that feeds it: all at once (release_injected_input: the program
// ending, input sharing paused or switched off), or the key the server is repeating when the
// controlling computer falls silent. The controlling computer sends its own repeats for a key it
// holds, and the server repeats the last key pressed for as long as it is down: a key pressed
// here and then left without a word from the controller would repeat until the session times
// out. A watchdog thread (one per process, while sinks exist) therefore releases a sink's
// repeating key once `repeat_silence` has passed with no action from its controller; a later
// repeat presses it again. Keys that the server does not repeat (the modifiers) stay held.
//
// When the server goes away the sink's connection is lost: actions do nothing until the sink
// opens the display again, which it tries at most once per `reopen_interval`.
//
// One sink per feeding thread; each has a mutex of its own for the releases from outside.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/injector.h"
#include "input/x11_display.h"
#include "kit/error.h"

namespace tovra {

// How many clicks a wheel delta makes, carrying what is left below 120 over in `rest` (which
// keeps the sign of the unfinished turn). Positive clicks are up (vertical) or right
// (horizontal).
int32_t wheel_clicks(int32_t& rest, int32_t delta);

struct X11InjectOptions {
  std::string display_name;  // empty: DISPLAY
  // A repeating key held without any action from the controller this long is released. The
  // longest usual delay before a system starts repeating is 750 ms.
  std::chrono::milliseconds repeat_silence{900};
  std::chrono::milliseconds reopen_interval{1000};
};

class X11InjectSink final : public InjectSink {
 public:
  // Opens the display and checks that the server has XTest.
  [[nodiscard]] static Result<std::unique_ptr<X11InjectSink>> create(X11InjectOptions options = {});
  // A sink whose display is opened at its first action (and retried as after a loss): for a
  // display that is not there yet.
  static std::unique_ptr<X11InjectSink> open_later(X11InjectOptions options = {});
  X11InjectSink(const X11InjectSink&) = delete;
  X11InjectSink& operator=(const X11InjectSink&) = delete;
  // Releases what the sink still holds.
  ~X11InjectSink() override;

  void move_pointer(PointerPosition position) override;
  void button(MouseButton button, KeyDirection direction) override;
  void wheel(WheelAxis axis, int32_t delta) override;
  void key(ScanCode code, KeyDirection direction) override;

  // Returns once the server has handled every action sent so far (a round trip); actions are
  // only flushed, so another client may see them later than this sink's own next request.
  void sync();

  // The virtual desktop pointer positions refer to: the whole root window (empty while the
  // display is lost).
  Rect virtual_screen() const;

  // Lets go of every key and button the sink holds down and waits for the server to take it;
  // with `close`, every later action of the sink is dropped. Any thread.
  void release_all(bool close);
  // The watchdog's step: releases the repeating key when its controller has been silent for
  // `repeat_silence` at `now`; else the time at which to look again, if any. Any thread.
  std::optional<std::chrono::steady_clock::time_point> release_if_silent(
      std::chrono::steady_clock::time_point now);

 private:
  X11InjectSink(X11InjectOptions options, std::optional<XConnection> connection);
  // With the mutex held: the connection, reopened when it was lost; none while it cannot be.
  _XDisplay* display_locked();
  void read_repeating_keys_locked();
  void click(_XDisplay* display, unsigned int x_button);
  void fake_key_locked(_XDisplay* display, unsigned int keycode, bool press);

  X11InjectOptions options_;
  mutable std::mutex mutex_;
  std::optional<XConnection> connection_;
  std::chrono::steady_clock::time_point reopen_tried_at_{};
  std::array<int32_t, 2> wheel_rest_{};  // vertical, horizontal
  std::bitset<256> keys_down_;           // X key codes pressed through this sink
  std::bitset<256> repeating_;           // X key codes the server repeats
  uint8_t buttons_down_ = 0;             // bit n: X button n + 1 (1..3)
  std::optional<unsigned int> repeat_key_;
  std::chrono::steady_clock::time_point last_action_{};
  bool closed_ = false;
};

// Every live sink of the process lets go of what it holds (see X11InjectSink::release_all).
void release_injected_input(bool close);

// An injector for the sink's virtual desktop, or none when it is narrower or lower than 2 px.
// The sink is borrowed and must outlive the injector.
std::optional<InputInjector> new_injector(X11InjectSink& sink);

}  // namespace tovra
