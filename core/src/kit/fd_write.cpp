/*
 * Loops over write until the span is used up; an empty span succeeds without a call.
 */
#include "kit/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace tovra {

Status write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      // Interrupted before any byte went out, so done still holds.
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write", errno));
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

}  // namespace tovra
