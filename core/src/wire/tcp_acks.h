// How much of a TCP connection's outgoing stream the peer's system has acknowledged, from the
// kernel's own counts (TCP_INFO and the send queue).
#pragma once

#include <cstdint>

#include "kit/error.h"

namespace tovra {

// Bytes of the stream the peer has acknowledged so far.
[[nodiscard]] Result<uint64_t> tcp_acked_bytes(int fd);
// Bytes written to the stream so far (acknowledged plus still queued). Only meaningful while no
// other thread writes to the socket.
[[nodiscard]] Result<uint64_t> tcp_written_bytes(int fd);

}  // namespace tovra
