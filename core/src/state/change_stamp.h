// The change stamps (`at`, Unix milliseconds) that two computers exchange with the entries they
// both store: a placement, a phone-screen choice. Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "kit/clock.h"

namespace tovra {

// How far ahead of the local clock a peer's stamp may lie and still be taken as it stands: enough
// for clocks that drift apart by some seconds.
inline constexpr std::chrono::milliseconds kPeerStampAllowance{std::chrono::minutes(2)};

// A stamp received from a peer, held to at most the local time plus the allowance, so that one
// computer whose clock runs far ahead cannot win every later merge. 0 (time not recorded) stays 0.
uint64_t clamp_peer_stamp(uint64_t at, uint64_t local_now_millis,
                          std::chrono::milliseconds allowance = kPeerStampAllowance);
uint64_t clamp_peer_stamp(uint64_t at, const Clock& clock,
                          std::chrono::milliseconds allowance = kPeerStampAllowance);

}  // namespace tovra
