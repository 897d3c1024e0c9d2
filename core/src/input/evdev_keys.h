// The fixed table between Linux input event key codes (the evdev numbers that X key codes carry,
// offset by 8) and keyboard scan codes (set 1, with the 0xE0 prefix as the extended flag). The
// Linux codes follow set 1 for the base keys, so most rows are the identity; the rest are
// listed. Constant data and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "input/key_table.h"

namespace tovra {

// X servers number keys as the evdev code plus this offset.
inline constexpr uint32_t kXKeycodeOffset = 8;

struct EvdevKey {
  uint16_t evdev = 0;
  ScanCode scan;
};

// Every row of the table, in increasing evdev order.
std::span<const EvdevKey> evdev_key_table();

// The scan code of an evdev key code; none for a key outside the table.
std::optional<ScanCode> evdev_to_scan_code(uint32_t evdev);
// The evdev key code of a scan code; none for a scan code outside the table.
std::optional<uint16_t> scan_code_to_evdev(ScanCode scan);

}  // namespace tovra
