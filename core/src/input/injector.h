// Replays the InputEvents of a controlling computer as synthetic input on this one, through an
// InjectSink that the platform layer implements, and remembers which keys and mouse buttons it
// pressed so that everything still held is released when control leaves or the injector ends.
// One injector per feeding thread; not shared, no lock.
#pragma once

#include <cstdint>
#include <set>

#include "input/geometry.h"
#include "input/key_table.h"
#include "kit/error.h"
#include "wire/wire_types.h"

namespace tovra {

enum class MouseButton : uint8_t { left, right, middle };
enum class WheelAxis : uint8_t { vertical, horizontal };
enum class KeyDirection : uint8_t { press, release };

// An absolute pointer position on this computer's virtual desktop: the pixel, clamped onto the
// desktop, and the same position scaled to 0..65535 over the desktop's last pixel column and row
// (the form absolute pointer devices take).
struct PointerPosition {
  Point pixel;
  Point normalized;
  bool operator==(const PointerPosition&) const = default;
};

// What a platform layer implements to put synthetic input into its desktop. Each call is one
// input action; failures are the sink's own to swallow.
class InjectSink {
 public:
  virtual ~InjectSink() = default;
  virtual void move_pointer(PointerPosition position) = 0;
  // Pressed or released where the pointer is.
  virtual void button(MouseButton button, KeyDirection direction) = 0;
  // A raw wheel delta (120 per notch), within +-kMaxWheelDelta.
  virtual void wheel(WheelAxis axis, int32_t delta) = 0;
  // A key by scan code only, so the local keyboard layout decides the character.
  virtual void key(ScanCode code, KeyDirection direction) = 0;
};

// The largest wheel delta replayed for one event (50 notches); a peer's larger delta is clamped,
// so that a layer that turns deltas into notches cannot be made to loop for ever.
inline constexpr int32_t kMaxWheelDelta = 120 * 50;

// The pointer position for a point of the virtual desktop `screen` (at least 2x2): clamped onto it
// and scaled; a non-finite coordinate gives none.
std::optional<PointerPosition> pointer_position(const Rect& screen, double x, double y);

class InputInjector {
 public:
  // An injector for the virtual desktop `screen`, read once by the caller; it fails when the
  // desktop is narrower or lower than 2 px. The sink is borrowed and must outlive the injector.
  [[nodiscard]] static Result<InputInjector> create(InjectSink& sink, Rect screen);

  InputInjector(InputInjector&& other) noexcept;
  InputInjector& operator=(InputInjector&&) = delete;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  // Releases whatever is still held.
  ~InputInjector();

  // Applies one event: Enter and Move place the pointer, Button, Scroll and Key act, Leave
  // releases everything held; the local-only drag events are ignored.
  void inject_input_event(const InputEvent& event);
  // A release for every held key, then for every held button (left, right, middle).
  void release_held_keys();
  // A drag held by the left button here was handed to another computer: the button is forgotten
  // without a release, so that the next Leave does not end the drag.
  void forget_left_button() { held_buttons_ &= static_cast<uint8_t>(~1u); }

  const std::set<uint8_t>& held_keys() const { return held_keys_; }
  uint8_t held_buttons() const { return held_buttons_; }
  const Rect& screen() const { return screen_; }

 private:
  InputInjector(InjectSink& sink, Rect screen) : sink_(&sink), screen_(screen) {}
  void place(double x, double y);
  void press_button(uint8_t button, bool down);
  void press_key(uint8_t hid, bool down);

  InjectSink* sink_;  // null once moved from
  Rect screen_;
  std::set<uint8_t> held_keys_;  // HID usages pressed here and not yet released
  uint8_t held_buttons_ = 0;     // bit 0 left, bit 1 right, bit 2 middle
};

}  // namespace tovra
