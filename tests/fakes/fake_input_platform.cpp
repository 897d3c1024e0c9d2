/*
 * Turns recorded input actions into text and works out which keys and buttons remain pressed. No
 * held state is stored: both queries replay the action log from the start, and the last press or
 * release of each key or button decides. Emptying the log with take() therefore also forgets
 * presses still held.
 */
#include "fakes/fake_input_platform.h"

#include <fmt/format.h>

#include <map>

namespace tovra::fakes {

std::string injected_text(const Injected& action) {
  // One overload per alternative of Injected; std::visit won't compile if one is missing.
  struct {
    std::string operator()(const Moved& m) const {
      return fmt::format("move ({}, {}) abs ({}, {})", m.position.pixel.x, m.position.pixel.y,
                         m.position.normalized.x, m.position.normalized.y);
    }
    std::string operator()(const Clicked& c) const {
      return fmt::format("button {} {}", static_cast<int>(c.button),
                         c.direction == KeyDirection::press ? "down" : "up");
    }
    std::string operator()(const Wheeled& w) const {
      return fmt::format("wheel {} {}", w.axis == WheelAxis::vertical ? "v" : "h", w.delta);
    }
    std::string operator()(const Typed& t) const {
      // The width of 4 counts the "0x", so code 5 pressed gives "key 0x05 down", and extended 0x1d
      // gives "key 0x1de down".
      return fmt::format("key {:#04x}{} {}", t.code.code, t.code.extended ? "e" : "",
                         t.direction == KeyDirection::press ? "down" : "up");
    }
  } text;
  return std::visit(text, action);
}

// Names come out in string order, buttons before keys, not in press order.
std::vector<std::string> RecordingInjectSink::still_down() const {
  std::map<std::string, bool> down;
  for (const Injected& action : actions) {
    if (const auto* c = std::get_if<Clicked>(&action)) {
      down[fmt::format("button {}", static_cast<int>(c->button))] =
          c->direction == KeyDirection::press;
    } else if (const auto* t = std::get_if<Typed>(&action)) {
      down[fmt::format("key {:#04x}{}", t->code.code, t->code.extended ? "e" : "")] =
          t->direction == KeyDirection::press;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, is_down] : down) {
    if (is_down) out.push_back(name);
  }
  return out;
}

void RecordingInjectSink::release_all() {
  // The extended flag is part of the key, so two keys sharing a code are released separately.
  std::map<std::pair<uint8_t, bool>, bool> keys;
  std::map<MouseButton, bool> buttons;
  for (const Injected& action : actions) {
    if (const auto* c = std::get_if<Clicked>(&action)) {
      buttons[c->button] = c->direction == KeyDirection::press;
    } else if (const auto* t = std::get_if<Typed>(&action)) {
      keys[{t->code.code, t->code.extended}] = t->direction == KeyDirection::press;
    }
  }
  // Appending waits until the replay ends, since push_back could invalidate its iterators. A
  // second call adds nothing.
  for (const auto& [code, down] : keys) {
    if (down) actions.push_back(Typed{ScanCode{code.first, code.second}, KeyDirection::release});
  }
  for (const auto& [button, down] : buttons) {
    if (down) actions.push_back(Clicked{button, KeyDirection::release});
  }
}

}  // namespace tovra::fakes
