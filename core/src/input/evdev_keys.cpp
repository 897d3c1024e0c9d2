#include "input/evdev_keys.h"

#include <algorithm>
#include <array>

namespace tovra {
namespace {

constexpr ScanCode base(uint8_t code) { return ScanCode{code, false}; }
constexpr ScanCode e0(uint8_t code) { return ScanCode{code, true}; }

// The key codes of <linux/input-event-codes.h> with the set-1 make code of each key. Codes 1..83
// (KEY_ESC .. KEY_KPDOT) are the set-1 codes themselves.
constexpr auto kTable = [] {
  std::array<EvdevKey, 83 + 26> rows{};
  size_t n = 0;
  for (uint16_t code = 1; code <= 83; ++code) {
    rows[n++] = EvdevKey{code, base(static_cast<uint8_t>(code))};
  }
  const EvdevKey rest[] = {
      {86, base(0x56)},   // KEY_102ND
      {87, base(0x57)},   // KEY_F11
      {88, base(0x58)},   // KEY_F12
      {89, base(0x73)},   // KEY_RO
      {96, e0(0x1C)},     // KEY_KPENTER
      {97, e0(0x1D)},     // KEY_RIGHTCTRL
      {98, e0(0x35)},     // KEY_KPSLASH
      {99, e0(0x37)},     // KEY_SYSRQ (Print Screen)
      {100, e0(0x38)},    // KEY_RIGHTALT
      {102, e0(0x47)},    // KEY_HOME
      {103, e0(0x48)},    // KEY_UP
      {104, e0(0x49)},    // KEY_PAGEUP
      {105, e0(0x4B)},    // KEY_LEFT
      {106, e0(0x4D)},    // KEY_RIGHT
      {107, e0(0x4F)},    // KEY_END
      {108, e0(0x50)},    // KEY_DOWN
      {109, e0(0x51)},    // KEY_PAGEDOWN
      {110, e0(0x52)},    // KEY_INSERT
      {111, e0(0x53)},    // KEY_DELETE
      {113, e0(0x20)},    // KEY_MUTE
      {114, e0(0x2E)},    // KEY_VOLUMEDOWN
      {115, e0(0x30)},    // KEY_VOLUMEUP
      {121, base(0x7E)},  // KEY_KPCOMMA
      {125, e0(0x5B)},    // KEY_LEFTMETA
      {126, e0(0x5C)},    // KEY_RIGHTMETA
      {127, e0(0x5D)},    // KEY_COMPOSE (Application)
  };
  for (const EvdevKey& row : rest) rows[n++] = row;
  return rows;
}();

static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const EvdevKey& a, const EvdevKey& b) {
                               return a.evdev < b.evdev;
                             }));

}  // namespace

std::span<const EvdevKey> evdev_key_table() { return kTable; }

std::optional<ScanCode> evdev_to_scan_code(uint32_t evdev) {
  const auto it =
      std::lower_bound(kTable.begin(), kTable.end(), evdev,
                       [](const EvdevKey& row, uint32_t code) { return row.evdev < code; });
  if (it == kTable.end() || it->evdev != evdev) return std::nullopt;
  return it->scan;
}

std::optional<uint16_t> scan_code_to_evdev(ScanCode scan) {
  for (const EvdevKey& row : kTable) {
    if (row.scan == scan) return row.evdev;
  }
  return std::nullopt;
}

}  // namespace tovra
