/*
 * Feeds key presses and releases from a controlling computer through KeyTranslator and compares
 * the strokes it would send here. The translator remembers which keys and modifiers are down, so
 * each sequence depends on the order of its steps and gets a translator of its own. The
 * controller's system name, turned into an OsKind, decides whether strokes are translated or
 * passed on as they came. The release tests cover ending a translation while keys are still down.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "input/os_kind.h"
#include "input/shortcut_translation.h"

namespace tovra {
namespace {

// USB HID usages, named after the Mac keys. In the strokes sent, the same codes mean the PC keys:
// kCmd is the Windows key and kOpt is Alt.
constexpr uint8_t kCmd = 0xE3, kCtl = 0xE0, kOpt = 0xE2, kShift = 0xE1, kRCmd = 0xE7;
constexpr bool D = true, U = false;

// Strokes are compared as text so that a failure prints both lists, for example [(0xe0, up),
// (0x3d, down)].
std::string strokes_text(const std::vector<KeyStroke>& strokes) {
  std::string out = "[";
  for (size_t i = 0; i < strokes.size(); ++i) {
    out += fmt::format("{}({:#04x}, {})", i ? ", " : "", strokes[i].hid,
                       strokes[i].down ? "down" : "up");
  }
  return out + "]";
}

// One incoming stroke and the exact strokes it must produce, in order. An empty list means that
// the stroke is swallowed or held back.
struct Step {
  KeyStroke key;
  std::vector<KeyStroke> sent;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// The translator carries its state from step to step. A mismatch does not stop the sequence, so
// later steps may fail only because an earlier one did.
void run(const Sequence& sequence, KeyTranslator& translator) {
  for (size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& step = sequence.steps[i];
    EXPECT_EQ(strokes_text(translator.translate_key(step.key)), strokes_text(step.sent))
        << sequence.name << ", step " << i;
  }
}

// Every sequence worked through for a macOS controller on this computer.
TEST(ShortcutTranslation, MacControllerSequences) {
  // Only the modifiers that differ from those already down are changed. For Command+Q, Command has
  // sent Control down, so Q sends Control up, Alt down, F4 down; releasing Q undoes this in
  // reverse and presses Control again, since Command is still held. Command+Shift+4 sends no
  // Shift, as it is already down. Command+Tab is the exception to the undoing: Alt stays down
  // until Command goes up, so repeated Tabs keep stepping through windows. Mac Control sends
  // nothing until a key that is not a modifier follows.
  const Sequence sequences[] = {
      {"Command+C copies with Control",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x06, D}, {{0x06, D}}},
        {{0x06, U}, {{0x06, U}}},
        {{kCmd, U}, {{kCtl, U}}}}},
      {"Mac Control becomes the Windows key only with the next key",
       {{{kCtl, D}, {}},
        {{0x06, D}, {{kCmd, D}, {0x06, D}}},
        {{0x06, U}, {{0x06, U}}},
        {{kCtl, U}, {{kCmd, U}}}}},
      {"Command+Q closes with Alt+F4",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x14, D}, {{kCtl, U}, {kOpt, D}, {0x3D, D}}},
        {{0x14, U}, {{0x3D, U}, {kOpt, U}, {kCtl, D}}}}},
      {"Command+Tab holds Alt while Command stays down",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x2B, D}, {{kCtl, U}, {kOpt, D}, {0x2B, D}}},
        {{0x2B, U}, {{0x2B, U}}},
        {{0x2B, D}, {{0x2B, D}}},
        {{0x2B, U}, {{0x2B, U}}},
        {{kCmd, U}, {{kOpt, U}}}}},
      {"Command+Space taps the Windows key alone",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x2C, D}, {{kCtl, U}, {kCmd, D}, {kCmd, U}, {kCtl, D}}},
        {{0x2C, U}, {}},
        {{kCmd, U}, {{kCtl, U}}}}},
      {"Option+Left moves by word with Control",
       {{{kOpt, D}, {{kOpt, D}}},
        {{0x50, D}, {{kOpt, U}, {kCtl, D}, {0x50, D}}},
        {{0x50, U}, {{0x50, U}, {kCtl, U}, {kOpt, D}}}}},
      {"Command+Left is Home",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x50, D}, {{kCtl, U}, {0x4A, D}}},
        {{0x50, U}, {{0x4A, U}, {kCtl, D}}}}},
      {"Command+Right is End", {{{kCmd, D}, {{kCtl, D}}}, {{0x4F, D}, {{kCtl, U}, {0x4D, D}}}}},
      {"Control+Command+Q locks with Windows+L",
       {{{kCtl, D}, {}}, {{kCmd, D}, {{kCtl, D}}}, {{0x14, D}, {{kCtl, U}, {kCmd, D}, {0x0F, D}}}}},
      {"Command released while C is held waits for C",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x06, D}, {{0x06, D}}},
        {{kCmd, U}, {}},
        {{0x06, U}, {{0x06, U}, {kCtl, U}}}}},
      {"Option+Command+Escape is Control+Shift+Escape",
       {{{kOpt, D}, {{kOpt, D}}},
        {{kCmd, D}, {{kCtl, D}}},
        {{0x29, D}, {{kOpt, U}, {kShift, D}, {0x29, D}}}}},
      {"Command+M minimises with Windows+Down",
       {{{kCmd, D}, {{kCtl, D}}}, {{0x10, D}, {{kCtl, U}, {kCmd, D}, {0x51, D}}}}},
      {"Command+Shift+Z redoes with Control+Y, Shift not sent",
       {{{kCmd, D}, {{kCtl, D}}},
        {{kShift, D}, {{kShift, D}}},
        {{0x1D, D}, {{kShift, U}, {0x1C, D}}}}},
      {"Command+Shift+3 is Print Screen alone",
       {{{kCmd, D}, {{kCtl, D}}},
        {{kShift, D}, {{kShift, D}}},
        {{0x20, D}, {{kCtl, U}, {kShift, U}, {0x46, D}}}}},
      {"Command+Shift+4 is Windows+Shift+S",
       {{{kCmd, D}, {{kCtl, D}}},
        {{kShift, D}, {{kShift, D}}},
        {{0x21, D}, {{kCtl, U}, {kCmd, D}, {0x16, D}}}}},
      {"Command+Shift+5 is Windows+Shift+S",
       {{{kCmd, D}, {{kCtl, D}}},
        {{kShift, D}, {{kShift, D}}},
        {{0x22, D}, {{kCtl, U}, {kCmd, D}, {0x16, D}}}}},
      {"Option+Shift+Backspace keeps Shift",
       {{{kOpt, D}, {{kOpt, D}}},
        {{kShift, D}, {{kShift, D}}},
        {{0x2A, D}, {{kOpt, U}, {kCtl, D}, {0x2A, D}}}}},
      {"Option+Delete Forward, Up and Down use Control",
       {{{kOpt, D}, {{kOpt, D}}},
        {{0x4C, D}, {{kOpt, U}, {kCtl, D}, {0x4C, D}}},
        {{0x52, D}, {{0x52, D}}},
        {{0x51, D}, {{0x51, D}}}}},
      {"Command+Down and Command+Up go to the end and start with Control",
       {{{kCmd, D}, {{kCtl, D}}},
        {{0x51, D}, {{0x4D, D}}},
        {{0x51, U}, {{0x4D, U}}},
        {{0x52, D}, {{0x4A, D}}}}},
      {"Shift+Command+Right selects to End",
       {{{kShift, D}, {{kShift, D}}},
        {{kCmd, D}, {{kCtl, D}}},
        {{0x4F, D}, {{kCtl, U}, {0x4D, D}}}}},
      {"right Command counts as Command",
       {{{kRCmd, D}, {{kCtl, D}}}, {{0x14, D}, {{kCtl, U}, {kOpt, D}, {0x3D, D}}}}},
      {"a modifier pressed twice is held once",
       {{{kCmd, D}, {{kCtl, D}}}, {{kCmd, D}, {}}, {{kCmd, U}, {{kCtl, U}}}}},
      {"a key released that was never pressed goes up unchanged", {{{0x04, U}, {{0x04, U}}}}},
  };
  for (const Sequence& sequence : sequences) {
    // A new translator for each sequence, because many end with keys still down, which would
    // change the first strokes of the next.
    KeyTranslator translator(os_kind_of("macos"), local_os_kind);
    run(sequence, translator);
  }
}

TEST(ShortcutTranslation, OtherControllersPassUnchanged) {
  // Names match exactly, so "Windows" with a capital is an unknown system; unknown systems pass
  // through just as "windows" does.
  for (const char* os : {"windows", "linux", "", "Windows"}) {
    KeyTranslator translator(os_kind_of(os), local_os_kind);
    run({os, {{{kCmd, D}, {{kCmd, D}}}, {{0x14, D}, {{0x14, D}}}, {{0x14, U}, {{0x14, U}}}}},
        translator);
    // Command is still down here, yet nothing is listed: strokes passed through unchanged are not
    // the translator's to release.
    EXPECT_TRUE(translator.release_translated_keys().empty()) << os;
  }
}

TEST(ShortcutTranslation, ReleaseEndsTheTranslationAndKeepsTheSystems) {
  KeyTranslator translator(OsKind::macos, OsKind::windows);
  (void)translator.translate_key({kCmd, D});
  (void)translator.translate_key({0x06, D});
  // The key goes up before its modifier, so C is never left down without the Control it was
  // pressed with.
  EXPECT_EQ(strokes_text(translator.release_translated_keys()),
            strokes_text({{0x06, U}, {kCtl, U}}));
  EXPECT_EQ(translator.sent(), Modifiers{});
  // Control is sent again, which shows that the release also forgot the Command press: a second
  // press of a Command still counted as held would send nothing. The translator remains usable for
  // the same controller.
  EXPECT_EQ(strokes_text(translator.translate_key({kCmd, D})), strokes_text({{kCtl, D}}));
}

// Space sent the Windows key down and up at once and then pressed Control again, so Control is all
// that is left to release; there is no Space or Windows key stroke to undo.
TEST(ShortcutTranslation, ReleaseSkipsTheSpaceTap) {
  KeyTranslator translator(OsKind::macos, OsKind::windows);
  (void)translator.translate_key({kCmd, D});
  (void)translator.translate_key({0x2C, D});
  EXPECT_EQ(strokes_text(translator.release_translated_keys()), strokes_text({{kCtl, U}}));
}

// The comparison is case-sensitive and has no fallback to a similar name. A controller reported as
// "MacOS" would therefore get no shortcut translation.
TEST(OsKind, ExactCaseSensitiveNames) {
  EXPECT_EQ(os_kind_of("windows"), OsKind::windows);
  EXPECT_EQ(os_kind_of("macos"), OsKind::macos);
  EXPECT_EQ(os_kind_of("Windows"), OsKind::unknown);
  EXPECT_EQ(os_kind_of("linux"), OsKind::unknown);
  EXPECT_EQ(os_kind_of(""), OsKind::unknown);
}

}  // namespace
}  // namespace tovra
