// The seam through which tests replay published handshake vectors: a fixed ephemeral private key
// for the next `e` token instead of a fresh random one. Production code never calls it.
#pragma once

#include <cstdint>
#include <span>

#include "kit/error.h"
#include "wire/noise/handshake_state.h"

namespace tovra::noise {

// Only before the state has written its first message; a key that is not 32 bytes fails.
[[nodiscard]] Status use_fixed_ephemeral(HandshakeState& state,
                                         std::span<const uint8_t> private_key);

}  // namespace tovra::noise
