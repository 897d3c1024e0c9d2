// Turns a Mac controller's shortcuts into the strokes that do the same job on this computer:
// Command and Control swap places and a fixed set of shortcuts (Command+Q, Command+Tab,
// Command+Space, Option+arrows, ...) become their counterparts here. A small state machine per
// controlling session, used only by the thread that owns it together with its injector.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "input/os_kind.h"

namespace tovra {

// One key to inject: a USB HID usage and whether it goes down or up.
struct KeyStroke {
  uint8_t hid = 0;
  bool down = false;
  bool operator==(const KeyStroke&) const = default;
};

// The four left modifiers this computer receives from the translator.
struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool gui = false;
  bool operator==(const Modifiers&) const = default;
};

// Whether a key press follows the modifier changes at once.
enum class KeyFollows : bool { no, yes };

class KeyTranslator {
 public:
  // Translates only for a macos controller on a windows-side local system; with any other pair,
  // every key passes unchanged.
  KeyTranslator(OsKind controller, OsKind local);

  // The strokes to inject, in order, instead of the controller's key.
  [[nodiscard]] std::vector<KeyStroke> translate_key(KeyStroke key);

  // Appends the strokes that bring the sent modifiers to `wanted` (releases first, then presses,
  // each in the order Control, Shift, Alt, GUI) and records them as sent. On the windows side the
  // GUI key goes down only together with the key that follows it, so a Mac Control tapped alone
  // opens nothing.
  void modifier_transitions(Modifiers wanted, KeyFollows follows, std::vector<KeyStroke>& out);

  // Ends the translation when control leaves: the releases of every translated key still held and
  // of every modifier sent. The translator keeps its two systems and is ready for the next entry.
  [[nodiscard]] std::vector<KeyStroke> release_translated_keys();

  OsKind controller() const { return controller_; }
  const Modifiers& sent() const { return sent_; }

 private:
  struct Override {
    bool ctrl = false;
    bool alt = false;
    bool gui = false;
  };

  bool passes_through() const;
  Modifiers wanted_from_held();
  bool held(int modifier_class) const;
  std::vector<KeyStroke> modifier_key(KeyStroke key);
  std::vector<KeyStroke> key_release(uint8_t hid);
  std::vector<KeyStroke> key_press(uint8_t hid);

  OsKind controller_;
  OsKind local_;
  std::vector<uint8_t> held_modifiers_;         // each at most once, in the order pressed
  std::optional<Override> override_;            // set by Command+Tab while Command stays held
  std::map<uint8_t, uint8_t> translated_keys_;  // controller usage -> usage pressed here (0: none)
  Modifiers sent_;
};

}  // namespace tovra
