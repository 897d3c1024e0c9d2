// The operating system of a device as shortcut translation sees it, read from the os text that a
// device announces. Plain values and a pure function; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovra {

enum class OsKind : uint8_t { windows, macos, unknown };

// "windows" gives windows, "macos" gives macos; every other text, the empty one and other letter
// cases included, gives unknown.
OsKind os_kind_of(std::string_view os_text);

// The side this computer takes in shortcut translation. This build runs on Linux, which takes the
// Windows side of every translation: a Mac controller's Command becomes Control here.
inline constexpr OsKind local_os_kind = OsKind::windows;

}  // namespace tovra
