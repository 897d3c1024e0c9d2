/*
 * Checks the mapping between Linux evdev key numbers and scan codes in both directions, first on
 * chosen rows, then over the whole table. It also joins this mapping to the HID key table, because
 * a key travels as a usage and has to survive the way from usage to scan code to evdev and back.
 */
#include <gtest/gtest.h>

#include <set>

#include "input/evdev_keys.h"
#include "input/key_table.h"

namespace tovra {
namespace {

struct EvdevCase {
  const char* name;
  uint32_t evdev;
  std::optional<ScanCode> scan;
};

TEST(EvdevKeys, RowsThatMatter) {
  // Low numbers equal their scan code (30 is 0x1E, 83 is 0x53), but this stops holding later: 89
  // gives 0x73. The extended flag separates keys that share a code, as with 75 and 105, both 0x4B.
  const EvdevCase cases[] = {
      {"KEY_ESC", 1, ScanCode{0x01, false}},
      {"KEY_A", 30, ScanCode{0x1E, false}},
      {"KEY_KP4 is the base 0x4B", 75, ScanCode{0x4B, false}},
      {"KEY_LEFT is the extended 0x4B", 105, ScanCode{0x4B, true}},
      {"KEY_KPDOT, last of the identity run", 83, ScanCode{0x53, false}},
      {"KEY_102ND", 86, ScanCode{0x56, false}},
      {"KEY_F12", 88, ScanCode{0x58, false}},
      {"KEY_RO", 89, ScanCode{0x73, false}},
      {"KEY_KPENTER", 96, ScanCode{0x1C, true}},
      {"KEY_RIGHTCTRL", 97, ScanCode{0x1D, true}},
      {"KEY_SYSRQ is Print Screen", 99, ScanCode{0x37, true}},
      {"KEY_RIGHTALT", 100, ScanCode{0x38, true}},
      {"KEY_DELETE", 111, ScanCode{0x53, true}},
      {"KEY_KPCOMMA", 121, ScanCode{0x7E, false}},
      {"KEY_LEFTMETA", 125, ScanCode{0x5B, true}},
      {"KEY_COMPOSE is Application", 127, ScanCode{0x5D, true}},
      {"KEY_RESERVED has none", 0, std::nullopt},
      {"84 is unassigned", 84, std::nullopt},
      {"KEY_PAUSE has no single set-1 code", 119, std::nullopt},
      {"KEY_F13 has none", 183, std::nullopt},
      {"past every key", 0x10000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evdev_to_scan_code(c.evdev), c.scan);
  }
}

TEST(EvdevKeys, EveryRowRoundTripsAndNoScanCodeRepeats) {
  std::set<std::pair<uint8_t, bool>> seen;
  for (const EvdevKey& row : evdev_key_table()) {
    SCOPED_TRACE(row.evdev);
    // insert reports false for a pair already present. Two rows with one scan code could not both
    // come back from scan_code_to_evdev, which returns a single key.
    EXPECT_TRUE(seen.insert({row.scan.code, row.scan.extended}).second);
    EXPECT_EQ(evdev_to_scan_code(row.evdev), row.scan);
    EXPECT_EQ(scan_code_to_evdev(row.scan), row.evdev);
  }
}

// Every key that can travel between computers reaches a Linux key and comes back as itself.
TEST(EvdevKeys, EveryUsageOfTheKeyTableHasAnEvdevKey) {
  int usages = 0;
  // The counter is an int because a uint8_t would wrap at 255 and the loop would not end.
  for (int hid = 0; hid < 256; ++hid) {
    const auto scan = hid_to_scan_code(static_cast<uint8_t>(hid));
    if (!scan) continue;
    ++usages;
    SCOPED_TRACE(hid);
    const auto evdev = scan_code_to_evdev(*scan);
    ASSERT_TRUE(evdev.has_value());
    const auto back = evdev_to_scan_code(*evdev);
    ASSERT_TRUE(back.has_value());
    // For example, usage 0x04 becomes scan code 0x1E, then evdev 30, then 0x1E and 0x04 again.
    EXPECT_EQ(scan_code_to_hid(back->code, back->extended), hid);
  }
  // Keeps the test from passing on nothing: if hid_to_scan_code returned no codes, the loop would
  // skip each usage without a failure.
  EXPECT_GT(usages, 100);
}

TEST(EvdevKeys, ScanCodesOutsideTheTableHaveNoKey) {
  // Plain 0x2A is a Shift key, so this lookup must heed the extended flag and not the code alone.
  EXPECT_EQ(scan_code_to_evdev(ScanCode{0x2A, true}), std::nullopt);
  EXPECT_EQ(scan_code_to_evdev(ScanCode{0x00, false}), std::nullopt);
  EXPECT_EQ(scan_code_to_evdev(ScanCode{0xFF, false}), std::nullopt);
}

}  // namespace
}  // namespace tovra
