// The keyboard hook: while no computer is controlled it only remembers which keys are held here;
// while one is, it swallows every key and sends it as its HID usage, and gives control back on
// Ctrl+Alt+F12. Hook thread, lock held.
#include "input/capture.h"
#include "input/key_table.h"

namespace tovra {
namespace {

// Modifier tracking and the return shortcut go by key identity, which every platform layer
// produces, rather than by a system's virtual-key codes.
constexpr KeyIdentity kLeftCtrl = key_identity(0x1D, false);
constexpr KeyIdentity kRightCtrl = key_identity(0x1D, true);
constexpr KeyIdentity kLeftAlt = key_identity(0x38, false);
constexpr KeyIdentity kRightAlt = key_identity(0x38, true);
constexpr KeyIdentity kF12 = key_identity(0x58, false);

}  // namespace

HookVerdict InputCapture::keyboard_hook(const KeyMessage& message) {
  if (message.origin == InputOrigin::injected) return HookVerdict::pass;
  const KeyIdentity key = key_identity(message.scan_code, message.extended);
  const bool press = message.direction == KeyDirection::press;

  std::lock_guard lock(mutex_);
  if (!state_) return HookVerdict::pass;
  InputState& state = *state_;

  if (!state.controlling) {
    if (press) {
      state.held_keys.insert(key);
    } else {
      state.held_keys.erase(key);
    }
    return HookVerdict::pass;
  }

  const bool held_before_crossing = state.held_keys.contains(key);
  if (!press && held_before_crossing) {
    // Held when control went over: its release belongs to this computer.
    state.held_keys.erase(key);
    return HookVerdict::pass;
  }
  if (message.scan_code < 1 || message.scan_code > 255) return HookVerdict::swallow;

  if (key == kLeftCtrl || key == kRightCtrl) state.ctrl_down = press;
  if (key == kLeftAlt || key == kRightAlt) state.alt_down = press;

  if (press && key == kF12 && state.ctrl_down && state.alt_down) {
    end_control(state, std::nullopt);
    return HookVerdict::swallow;
  }
  // The system repeats a key held since before the crossing; its release stays here, so sending
  // the repeats would leave the key down over there.
  if (held_before_crossing) return HookVerdict::swallow;

  if (auto hid = scan_code_to_hid(static_cast<uint8_t>(message.scan_code), message.extended)) {
    send_input_event(state, input_event::Key{*hid, press});
  }
  return HookVerdict::swallow;
}

}  // namespace tovra
