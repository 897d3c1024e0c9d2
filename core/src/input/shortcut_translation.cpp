/*
 * Rewrites a controller's keys by keeping three records in step: the modifiers held over there,
 * the modifiers sent here, and the usage pressed here for each key still down. Modifier keys are
 * not forwarded as such; they update the held list, and modifier_transitions emits the difference
 * between what is wanted and what was sent. A press picks its output from the shortcut rows and
 * records it, so that the release matches whatever the modifiers have become. While such a record
 * exists, modifier changes wait.
 */
#include "input/shortcut_translation.h"

#include <algorithm>
#include <array>

namespace tovra {
namespace {

// Only left modifiers are sent, whichever side the controller holds.
constexpr uint8_t kLeftCtrl = 0xE0;
constexpr uint8_t kLeftShift = 0xE1;
constexpr uint8_t kLeftAlt = 0xE2;
constexpr uint8_t kLeftGui = 0xE3;

// Modifier classes by the low two bits of the usage: left and right keys count as one.
constexpr int kControl = 0;
constexpr int kShift = 1;
constexpr int kOption = 2;
constexpr int kCommand = 3;

constexpr uint8_t kUsageQ = 0x14;
constexpr uint8_t kUsageL = 0x0F;
constexpr uint8_t kUsageM = 0x10;
constexpr uint8_t kUsageZ = 0x1D;
constexpr uint8_t kUsageY = 0x1C;
constexpr uint8_t kUsageS = 0x16;
constexpr uint8_t kUsage3 = 0x20;
constexpr uint8_t kUsage4 = 0x21;
constexpr uint8_t kUsage5 = 0x22;
constexpr uint8_t kEscape = 0x29;
constexpr uint8_t kBackspace = 0x2A;
constexpr uint8_t kTab = 0x2B;
constexpr uint8_t kSpace = 0x2C;
constexpr uint8_t kF4 = 0x3D;
constexpr uint8_t kPrintScreen = 0x46;
constexpr uint8_t kHome = 0x4A;
constexpr uint8_t kDeleteForward = 0x4C;
constexpr uint8_t kEnd = 0x4D;
constexpr uint8_t kRight = 0x4F;
constexpr uint8_t kLeft = 0x50;
constexpr uint8_t kDown = 0x51;
constexpr uint8_t kUp = 0x52;

bool is_modifier(uint8_t hid) { return hid >= 0xE0 && hid <= 0xE7; }

}  // namespace

KeyTranslator::KeyTranslator(OsKind controller, OsKind local)
    : controller_(controller), local_(local) {}

bool KeyTranslator::passes_through() const {
  return controller_ == OsKind::unknown || local_ == OsKind::unknown || controller_ == local_;
}

bool KeyTranslator::held(int modifier_class) const {
  // Modifier usages run from 0xE0 to 0xE7 with the right keys four above the left, so 0xE3 and
  // 0xE7 both give 3, kCommand.
  return std::any_of(held_modifiers_.begin(), held_modifiers_.end(),
                     [&](uint8_t hid) { return (hid & 3) == modifier_class; });
}

Modifiers KeyTranslator::wanted_from_held() {
  bool control = held(kControl), shift = held(kShift), option = held(kOption),
       command = held(kCommand);
  // After Command+Tab this keeps Alt down between Tab presses, while Shift still follows the real
  // key so the direction can change. Once Command is up the override is dropped and the plain swap
  // applies again.
  if (override_ && command) {
    return Modifiers{
        .ctrl = override_->ctrl, .shift = shift, .alt = override_->alt, .gui = override_->gui};
  }
  override_.reset();
  return Modifiers{.ctrl = command, .shift = shift, .alt = option, .gui = control};
}

void KeyTranslator::modifier_transitions(Modifiers wanted, KeyFollows follows,
                                         std::vector<KeyStroke>& out) {
  // A GUI key held back here is also left out of sent_ below, so the next key press still sees it
  // as missing and sends it.
  wanted.gui = wanted.gui && (sent_.gui || local_ != OsKind::windows || follows == KeyFollows::yes);
  const std::array<std::pair<bool Modifiers::*, uint8_t>, 4> order = {{
      {&Modifiers::ctrl, kLeftCtrl},
      {&Modifiers::shift, kLeftShift},
      {&Modifiers::alt, kLeftAlt},
      {&Modifiers::gui, kLeftGui},
  }};
  // Releasing first means old and new modifiers are not down together: going from Control to Alt
  // does not pass through Control+Alt.
  for (auto [member, usage] : order) {
    if (sent_.*member && !(wanted.*member)) out.push_back({usage, false});
  }
  for (auto [member, usage] : order) {
    if (wanted.*member && !(sent_.*member)) out.push_back({usage, true});
  }
  sent_ = wanted;
}

std::vector<KeyStroke> KeyTranslator::translate_key(KeyStroke key) {
  // Keys passed on here leave no record, so release_translated_keys returns no releases for them.
  if (passes_through()) return {key};
  if (is_modifier(key.hid)) return modifier_key(key);
  return key.down ? key_press(key.hid) : key_release(key.hid);
}

std::vector<KeyStroke> KeyTranslator::modifier_key(KeyStroke key) {
  auto found = std::find(held_modifiers_.begin(), held_modifiers_.end(), key.hid);
  if (key.down) {
    // A repeated press is not added twice; otherwise one release would leave the modifier held.
    if (found == held_modifiers_.end()) held_modifiers_.push_back(key.hid);
  } else if (found != held_modifiers_.end()) {
    held_modifiers_.erase(found);
  }
  std::vector<KeyStroke> out;
  // While a translated key is held its modifiers stay as they were pressed with it; the change
  // lands when that key is released or the next key is pressed.
  if (translated_keys_.empty()) modifier_transitions(wanted_from_held(), KeyFollows::no, out);
  return out;
}

std::vector<KeyStroke> KeyTranslator::key_release(uint8_t hid) {
  std::vector<KeyStroke> out;
  if (auto found = translated_keys_.find(hid); found != translated_keys_.end()) {
    // The recorded usage goes up, not the controller's: a Left pressed as Home must release Home
    // even if Command was let go first. A 0 marks a press that left nothing down.
    if (found->second != 0) out.push_back({found->second, false});
    translated_keys_.erase(found);
  } else {
    out.push_back({hid, false});
  }
  // Catches up on modifier changes that waited. After Command+Left this presses Control again if
  // Command is still held.
  if (translated_keys_.empty()) modifier_transitions(wanted_from_held(), KeyFollows::no, out);
  return out;
}

std::vector<KeyStroke> KeyTranslator::key_press(uint8_t hid) {
  const bool c = held(kControl), s = held(kShift), a = held(kOption), g = held(kCommand);
  std::vector<KeyStroke> out;

  // `with` is the full set of modifiers for the output, not an addition. Command alone has already
  // sent Control down, so Command+Q then gives Control up, Alt down, F4 down; releasing Q gives F4
  // up, Alt up, Control down.
  struct Row {
    uint8_t output;
    Modifiers with;
  };
  std::optional<Row> row;
  // The first matching row wins, and the held classes are tested as the controller's own, before
  // the swap.
  if (c && g && !s && !a && hid == kUsageQ) {
    row = Row{kUsageL, {.gui = true}};
  } else if (a && g && !c && !s && hid == kEscape) {
    row = Row{kEscape, {.ctrl = true, .shift = true}};
  } else if (a && !c && !g &&
             (hid == kBackspace || hid == kDeleteForward || hid == kRight || hid == kLeft ||
              hid == kDown || hid == kUp)) {
    row = Row{hid, {.ctrl = true, .shift = s}};
  } else if (g && !c && !a && !s && hid == kUsageM) {
    row = Row{kDown, {.gui = true}};
  } else if (g && !c && !a && !s && hid == kUsageQ) {
    row = Row{kF4, {.alt = true}};
  } else if (g && s && !c && !a && hid == kUsageZ) {
    row = Row{kUsageY, {.ctrl = true}};
  } else if (g && s && !c && !a && hid == kUsage3) {
    row = Row{kPrintScreen, {}};
  } else if (g && s && !c && !a && (hid == kUsage4 || hid == kUsage5)) {
    row = Row{kUsageS, {.shift = true, .gui = true}};
  } else if (g && !c && !a && hid == kTab) {
    row = Row{kTab, {.shift = s, .alt = true}};
    // Set for the Tab release: without it wanted_from_held would swap Alt for Control while
    // Command is still down.
    override_ = Override{.alt = true};
  } else if (g && !c && !a && !s && hid == kSpace) {
    // A tap of the Windows key on its own: every sent modifier goes up around it and comes back
    // after, and the Space release sends nothing.
    Modifiers before = sent_;
    modifier_transitions({}, KeyFollows::no, out);
    out.push_back({kLeftGui, true});
    out.push_back({kLeftGui, false});
    modifier_transitions(before, KeyFollows::no, out);
    // Even with nothing to release, the entry makes modifier changes wait until Space is up.
    translated_keys_[hid] = 0;
    return out;
  } else if (g && !c && !a && hid == kRight) {
    row = Row{kEnd, {.shift = s}};
  } else if (g && !c && !a && hid == kLeft) {
    row = Row{kHome, {.shift = s}};
  } else if (g && !c && !a && hid == kDown) {
    row = Row{kEnd, {.ctrl = true, .shift = s}};
  } else if (g && !c && !a && hid == kUp) {
    row = Row{kHome, {.ctrl = true, .shift = s}};
  }

  if (row) {
    modifier_transitions(row->with, KeyFollows::yes, out);
    out.push_back({row->output, true});
    translated_keys_[hid] = row->output;
  } else {
    // Keys without a row go out under the swapped modifiers, and KeyFollows::yes lets a held-back
    // GUI key go down just before them.
    modifier_transitions(wanted_from_held(), KeyFollows::yes, out);
    out.push_back({hid, true});
    translated_keys_[hid] = hid;
  }
  return out;
}

std::vector<KeyStroke> KeyTranslator::release_translated_keys() {
  std::vector<KeyStroke> out;
  // Keys go up before the modifiers they were pressed with.
  for (auto [hid, stored] : translated_keys_) {
    if (stored != 0) out.push_back({stored, false});
  }
  translated_keys_.clear();
  held_modifiers_.clear();
  override_.reset();
  if (!passes_through()) modifier_transitions({}, KeyFollows::no, out);
  return out;
}

}  // namespace tovra
