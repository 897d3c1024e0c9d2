/*
 * Checks the table that links keyboard scan codes with HID usages. Named rows fix single keys in
 * each direction, then a walk over the identities, which pack a code and its extended flag into
 * one number, shows that the two lookups are inverses of each other. Codes and usages without a
 * partner must give an empty result.
 */
#include <gtest/gtest.h>

#include "input/key_table.h"

namespace tovra {
namespace {

struct ScanCase {
  const char* name;
  uint8_t code;
  bool extended;
  // Empty when the code must have no usage.
  std::optional<uint8_t> usage;
};

TEST(KeyTable, ScanCodesToUsages) {
  // The extended flag selects a different key for the same code: 0x4B is Keypad 4 when plain and
  // Left Arrow when extended. It can also leave no key at all, as with 0x45.
  const ScanCase cases[] = {
      {"A", 0x1E, false, 0x04},
      {"Enter", 0x1C, false, 0x28},
      {"Keypad Enter", 0x1C, true, 0x58},
      {"Keypad 4", 0x4B, false, 0x5C},
      {"Left Arrow", 0x4B, true, 0x50},
      {"Num Lock", 0x45, false, 0x53},
      {"extended 0x45 has none", 0x45, true, std::nullopt},
      {"extended Shift has none", 0x2A, true, std::nullopt},
      {"0x64 has none", 0x64, false, std::nullopt},
      {"0x00 has none", 0x00, false, std::nullopt},
      {"Backslash, never Non-US #", 0x2B, false, 0x31},
      {"Non-US Backslash", 0x56, false, 0x64},
      {"Keypad *", 0x37, false, 0x55},
      {"Print Screen", 0x37, true, 0x46},
      {"International1", 0x73, false, 0x87},
      {"Keypad Comma", 0x7E, false, 0x85},
      {"F1", 0x3B, false, 0x3A},
      {"F10", 0x44, false, 0x43},
      {"F11", 0x57, false, 0x44},
      {"F12", 0x58, false, 0x45},
      {"Right Control", 0x1D, true, 0xE4},
      {"Left GUI", 0x5B, true, 0xE3},
      {"Application", 0x5D, true, 0x65},
      {"extended 0x46 has none", 0x46, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_code_to_hid(c.code, c.extended), c.usage) << c.name;
  }
}

TEST(KeyTable, UsagesToScanCodes) {
  struct Case {
    const char* name;
    uint8_t usage;
    std::optional<ScanCode> code;
  };
  const Case cases[] = {
      {"Left GUI", 0xE3, ScanCode{0x5B, true}},     {"Left Control", 0xE0, ScanCode{0x1D, false}},
      {"Print Screen", 0x46, ScanCode{0x37, true}}, {"Pause has none", 0x48, std::nullopt},
      {"F13 has none", 0x68, std::nullopt},         {"usage 0 has none", 0x00, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hid_to_scan_code(c.usage), c.code) << c.name;
}

// Every one of the 512 key identities: a code with a usage comes back from that usage, and the
// table holds exactly the 88 plain and 18 extended codes, with no usage twice.
TEST(KeyTable, RoundTripOverEveryIdentity) {
  int plain = 0, extended = 0;
  std::array<int, 256> usage_count{};
  // Identities 0 to 255 are plain codes and 256 to 511 extended ones, so this range covers each
  // pair of code and flag once.
  for (KeyIdentity identity = 0; identity < 512; ++identity) {
    const ScanCode code = scan_code_of(identity);
    ASSERT_EQ(key_identity(code.code, code.extended), identity);
    auto usage = scan_code_to_hid(code.code, code.extended);
    if (!usage) continue;
    (code.extended ? extended : plain)++;
    ++usage_count[*usage];
    // Comparing the whole ScanCode catches a lookup that finds the right byte with the wrong
    // extended flag.
    EXPECT_EQ(hid_to_scan_code(*usage), code) << "identity " << identity;
  }
  // Exact totals, so adding or removing a table row means changing these numbers too.
  EXPECT_EQ(plain, 88);
  EXPECT_EQ(extended, 18);
  for (int usage = 0; usage < 256; ++usage) {
    EXPECT_LE(usage_count[usage], 1) << "usage " << usage;
    // The reverse direction: a usage that no scan code produced must not lead to a scan code
    // either.
    if (usage_count[usage] == 0) {
      EXPECT_FALSE(hid_to_scan_code(static_cast<uint8_t>(usage)));
    }
  }
}

TEST(KeyTable, IdentityKeepsLowByteAndExtendedFlag) {
  // The flag becomes bit 8 above the code's low byte, so extended 0x1D is 0x100 + 0x1D = 0x11D.
  // Higher bits of the code are dropped first, which turns 0x1234 into 0x34 and keeps the result
  // below 512.
  EXPECT_EQ(key_identity(0x1D, false), 0x1Du);
  EXPECT_EQ(key_identity(0x1D, true), 0x11Du);
  EXPECT_EQ(key_identity(0x1234, false), 0x34u);
  EXPECT_NE(key_identity(0x1D, true), key_identity(0x1D, false));
}

}  // namespace
}  // namespace tovra
