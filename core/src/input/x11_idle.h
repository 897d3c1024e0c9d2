// The time since the user last touched the keyboard or mouse, for the automatic update's wait.
#pragma once

#include <cstdint>
#include <optional>

namespace tovra {

// Seconds since the last keyboard or mouse input, from the X server's screen-saver extension;
// none without a display or the extension.
std::optional<uint32_t> idle_seconds();

}  // namespace tovra
