// The fixed table between keyboard scan codes (PS/2 set 1, with the 0xE0 "extended" prefix as a
// flag) and USB HID keyboard usages (page 0x07). Keys travel between computers as usages, so a key
// that survives the trip arrives as the same physical key whatever the keyboard layouts. Constant
// data and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace tovra {

// A scan code as the keyboard sends it: one byte, plus whether it came after the 0xE0 prefix.
struct ScanCode {
  uint8_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

// A held key as input capture remembers it: the low 8 bits of the scan code, plus 256 for an
// extended key. Platform layers translate their own key numbers into this identity.
using KeyIdentity = uint32_t;

inline constexpr KeyIdentity key_identity(uint32_t scan_code, bool extended) {
  return (scan_code & 0xFFu) + (extended ? 256u : 0u);
}
inline constexpr ScanCode scan_code_of(KeyIdentity identity) {
  return ScanCode{static_cast<uint8_t>(identity & 0xFFu), (identity & 256u) != 0};
}

// The usage of a scan code; none for a code outside the table.
std::optional<uint8_t> scan_code_to_hid(uint8_t scan_code, bool extended);
// The scan code of a usage; none for a usage outside the table (Pause 0x48, F13 0x68, ...).
std::optional<ScanCode> hid_to_scan_code(uint8_t hid);

}  // namespace tovra
