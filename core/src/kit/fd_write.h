// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstdint>
#include <span>

#include "kit/error.h"

namespace tovra {

// Writes every byte, retrying after signals and short writes; fails with the system's text of the
// failed write.
Status write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace tovra
