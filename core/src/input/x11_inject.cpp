/*
 * Turns pointer, button, wheel and key events into XTEST requests on an X connection that each
 * sink owns and opens again after the server goes away. A sink handles events under its own mutex
 * and records the keys and buttons it holds down, so that they can be let go together. One
 * watchdog thread serves the registered sinks and lets go of a repeating key once its sink has had
 * no event for a while. The registry's mutex is taken before a sink's, never after it, because the
 * watchdog and release_injected_input call into sinks while holding it.
 */
#include "input/x11_inject.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "input/evdev_keys.h"

namespace tovra {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The live sinks and the watchdog thread that runs while there are any. A watchdog ends when its
// generation is over: the last sink went away (a later first sink starts a new one).
struct SinkRegistry {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<X11InjectSink*> sinks;
  std::thread watchdog;
  uint64_t generation = 0;
};

SinkRegistry& registry() {
  // Never destroyed: sinks may outlive static destruction at the process's end.
  static auto* sinks = new SinkRegistry;
  return *sinks;
}

// Holds the registry's mutex except while waiting, so a listed sink cannot finish unregistering,
// and so be destroyed, during a scan. Each wake-up scans again from the start, which makes an
// early one harmless.
void run_watchdog(uint64_t generation) {
  SinkRegistry& r = registry();
  std::unique_lock lock(r.mutex);
  while (r.generation == generation) {
    std::optional<SteadyClock::time_point> next;
    const auto now = SteadyClock::now();
    for (X11InjectSink* sink : r.sinks) {
      const auto at = sink->release_if_silent(now);
      // The earliest deadline wins: with sinks due in 300 ms and 120 ms, the thread sleeps for 120
      // ms.
      if (at && (!next || *at < *next)) next = at;
    }
    if (next) {
      r.wake.wait_until(lock, *next);
    } else {
      r.wake.wait(lock);
    }
  }
}

void register_sink(X11InjectSink* sink) {
  SinkRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  if (!r.watchdog.joinable()) {
    r.watchdog = std::thread(run_watchdog, r.generation);
  }
}

void unregister_sink(X11InjectSink* sink) {
  SinkRegistry& r = registry();
  std::thread ended;
  {
    std::lock_guard lock(r.mutex);
    std::erase(r.sinks, sink);
    if (r.sinks.empty() && r.watchdog.joinable()) {
      // The thread needs this mutex to leave its wait and see the new generation, so it is moved
      // out here and joined only after the lock is released; joining under the lock would
      // deadlock. A sink registered meanwhile finds no joinable watchdog and starts another.
      ++r.generation;
      ended = std::move(r.watchdog);
    }
  }
  r.wake.notify_all();
  if (ended.joinable()) ended.join();
}

// The empty lock waits out a scan in progress: the watchdog then either sees the caller's change
// or is already waiting when the notification comes, so no wake-up is lost.
void wake_watchdog() {
  SinkRegistry& r = registry();
  { std::lock_guard lock(r.mutex); }
  r.wake.notify_all();
}

Result<XConnection> open_with_xtest(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::unexpected(connection.error().context("injeção de entrada"));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor)) {
    return fail("injeção de entrada: o servidor X não tem a extensão XTEST");
  }
  return connection;
}

}  // namespace

// Carries the part turn from call to call: rest 100 and delta 50 make 150, which gives 1 click and
// leaves 30; rest -50 and delta -100 give -1 and leave -30. The sum is 64-bit so that it cannot
// overflow.
int32_t wheel_clicks(int32_t& rest, int32_t delta) {
  const int64_t total = int64_t{rest} + delta;
  const int64_t clicks = total / 120;  // toward zero: a part turn waits for the rest of it
  rest = static_cast<int32_t>(total - clicks * 120);
  return static_cast<int32_t>(clicks);
}

Result<std::unique_ptr<X11InjectSink>> X11InjectSink::create(X11InjectOptions options) {
  auto connection = open_with_xtest(options.display_name);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<X11InjectSink>(
      new X11InjectSink(std::move(options), std::move(*connection)));
}

// A server that cannot be reached is no error here: the first event tries to open the connection,
// through display_locked.
std::unique_ptr<X11InjectSink> X11InjectSink::open_later(X11InjectOptions options) {
  return std::unique_ptr<X11InjectSink>(new X11InjectSink(std::move(options), std::nullopt));
}

X11InjectSink::X11InjectSink(X11InjectOptions options, std::optional<XConnection> connection)
    : options_(std::move(options)), connection_(std::move(connection)) {
  read_repeating_keys_locked();
  register_sink(this);
}

X11InjectSink::~X11InjectSink() {
  // Unregistered first, so that neither the watchdog nor release_injected_input can reach the sink
  // while it is taken apart.
  unregister_sink(this);
  release_all(false);
}

// Needs mutex_ held. Null means there is no usable connection now, and callers drop the event
// rather than queue it.
Display* X11InjectSink::display_locked() {
  if (connection_ && connection_->lost()) {
    // The server went away with everything held on it.
    connection_.reset();
    keys_down_.reset();
    buttons_down_ = 0;
    repeat_key_.reset();
  }
  if (!connection_) {
    const auto now = SteadyClock::now();
    // A zero time means no attempt yet, so the first one is not delayed. Later attempts are spaced
    // by the interval, counted from the start of the previous one whether or not it succeeded.
    if (reopen_tried_at_ != SteadyClock::time_point{} &&
        now - reopen_tried_at_ < options_.reopen_interval) {
      return nullptr;
    }
    reopen_tried_at_ = now;
    auto reopened = open_with_xtest(options_.display_name);
    if (!reopened) return nullptr;
    connection_.emplace(std::move(*reopened));
    read_repeating_keys_locked();
  }
  return connection_->display();
}

void X11InjectSink::read_repeating_keys_locked() {
  repeating_.reset();
  if (!connection_) return;
  Display* display = connection_->display();
  XKeyboardState keyboard{};
  XGetKeyboardControl(display, &keyboard);
  if (keyboard.global_auto_repeat != AutoRepeatModeOn) return;
  for (size_t code = 0; code < repeating_.size(); ++code) {
    // One bit per keycode: keycode 38 is bit 6 of byte 4.
    repeating_[code] = ((keyboard.auto_repeats[code / 8] >> (code % 8)) & 1) != 0;
  }
  // A modifier held alone is held on purpose, whatever its repeat setting says.
  if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      // Unused slots of the map hold 0, which is no real keycode, so clearing that entry does no
      // harm.
      repeating_[modifiers->modifiermap[i]] = false;
    }
    XFreeModifiermap(modifiers);
  }
}

void X11InjectSink::move_pointer(PointerPosition position) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  Display* display = display_locked();
  if (!display) return;
  last_action_ = SteadyClock::now();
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
  std::lock_guard lock(mutex_);
  if (closed_) return;
  Display* display = display_locked();
  if (!display) return;
  last_action_ = SteadyClock::now();
  const bool press = direction == KeyDirection::press;
  // Button 3 is bit 2, value 4; release_all reads the mask back the same way.
  const auto bit = static_cast<uint8_t>(1u << (x_button - 1));
  buttons_down_ = press ? (buttons_down_ | bit) : (buttons_down_ & static_cast<uint8_t>(~bit));
  XTestFakeButtonEvent(display, x_button, press, CurrentTime);
  XFlush(display);
}

void X11InjectSink::click(Display* display, unsigned int x_button) {
  XTestFakeButtonEvent(display, x_button, True, CurrentTime);
  XTestFakeButtonEvent(display, x_button, False, CurrentTime);
}

void X11InjectSink::wheel(WheelAxis axis, int32_t delta) {
  const bool vertical = axis == WheelAxis::vertical;
  // The injector clamps deltas to +-kMaxWheelDelta; the clamp here keeps the click loop short
  // whoever calls.
  delta = std::clamp(delta, -kMaxWheelDelta, kMaxWheelDelta);
  std::lock_guard lock(mutex_);
  if (closed_) return;
  Display* display = display_locked();
  if (!display) return;
  last_action_ = SteadyClock::now();
  // A delta too small for a click is still kept in this axis's rest, and has already counted as
  // activity for the watchdog.
  const int32_t clicks = wheel_clicks(wheel_rest_[vertical ? 0 : 1], delta);
  if (clicks == 0) return;
  // Wheel deltas are positive away from the user and to the right: X buttons 4 and 7.
  const unsigned int x_button = vertical ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
  for (int32_t i = 0; i < std::abs(clicks); ++i) click(display, x_button);
  XFlush(display);
}

void X11InjectSink::fake_key_locked(Display* display, unsigned int keycode, bool press) {
  keys_down_[keycode] = press;
  XTestFakeKeyEvent(display, keycode, press, CurrentTime);
}

void X11InjectSink::key(ScanCode code, KeyDirection direction) {
  const auto evdev = scan_code_to_evdev(code);
  if (!evdev) return;
  const unsigned int keycode = *evdev + kXKeycodeOffset;
  // Indexing the key bitsets past their size would be undefined, so such a key is dropped.
  if (keycode >= keys_down_.size()) return;
  const bool press = direction == KeyDirection::press;
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Display* display = display_locked();
    if (!display) return;
    last_action_ = SteadyClock::now();
    fake_key_locked(display, keycode, press);
    if (press && repeating_[keycode]) {
      // The server repeats the last key pressed (a modifier pressed after it does not stop it).
      watch = repeat_key_ != keycode;
      repeat_key_ = keycode;
    } else if (!press && repeat_key_ == keycode) {
      // Only the repeating key's own release ends the watch: with A pressed and then B, letting go
      // of A leaves B watched.
      repeat_key_.reset();
    }
    XFlush(display);
  }
  // Called after mutex_ is released, to keep the lock order. Pressing the same key again needs no
  // wake-up: the watchdog wakes at the old deadline and is given the later one.
  if (watch) wake_watchdog();
}

void X11InjectSink::sync() {
  std::lock_guard lock(mutex_);
  if (connection_ && !connection_->lost()) XSync(connection_->display(), False);
}

Rect X11InjectSink::virtual_screen() const {
  std::lock_guard lock(mutex_);
  if (!connection_ || connection_->lost()) return Rect{};
  return Rect{0, 0, connection_->screen_width(), connection_->screen_height()};
}

// With `close`, later events are ignored for the rest of the sink's life. The records are cleared
// even when the connection is lost, since nothing is held there any more.
void X11InjectSink::release_all(bool close) {
  std::lock_guard lock(mutex_);
  if (close) closed_ = true;
  if (connection_ && !connection_->lost() && (keys_down_.any() || buttons_down_ != 0)) {
    Display* display = connection_->display();
    for (unsigned int code = 0; code < keys_down_.size(); ++code) {
      if (keys_down_[code]) XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    for (unsigned int x_button = 1; x_button <= 3; ++x_button) {
      if (buttons_down_ & (1u << (x_button - 1))) {
        XTestFakeButtonEvent(display, x_button, False, CurrentTime);
      }
    }
    // Waits until the server has processed the releases, so that the process may end right
    // afterwards.
    XSync(display, False);
  }
  keys_down_.reset();
  buttons_down_ = 0;
  repeat_key_.reset();
}

// Returns when to look again, or nothing when no key needs watching. With a silence of 500 ms and
// the last event at 1000, a call at 1200 returns 1500 and a call at 1500 releases the key. Any
// event that reaches the display, even a pointer move, pushes the deadline back.
std::optional<SteadyClock::time_point> X11InjectSink::release_if_silent(
    SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (closed_ || !repeat_key_) return std::nullopt;
  const auto due = last_action_ + options_.repeat_silence;
  if (now < due) return due;
  if (connection_ && !connection_->lost()) {
    Display* display = connection_->display();
    // Only the repeating key is let go; other held keys and buttons stay down.
    fake_key_locked(display, *repeat_key_, false);
    XFlush(display);
  }
  repeat_key_.reset();
  return std::nullopt;
}

// The registry's lock keeps the listed sinks alive throughout, as a destructor has to unregister
// first.
void release_injected_input(bool close) {
  SinkRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  for (X11InjectSink* sink : r.sinks) sink->release_all(close);
}

// A sink without a live connection reports an empty screen, and that is the size the injector is
// then created with.
std::optional<InputInjector> new_injector(X11InjectSink& sink) {
  auto injector = InputInjector::create(sink, sink.virtual_screen());
  if (!injector) return std::nullopt;
  return std::move(*injector);
}

}  // namespace tovra
