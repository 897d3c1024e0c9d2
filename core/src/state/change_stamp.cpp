/*
 * Limits a peer's stamp to local time plus an allowance; an earlier stamp passes unchanged.
 */
#include "state/change_stamp.h"

#include <algorithm>
#include <limits>

namespace tovra {

uint64_t clamp_peer_stamp(uint64_t at, uint64_t local_now_millis,
                          std::chrono::milliseconds allowance) {
  const uint64_t slack = static_cast<uint64_t>(std::max<int64_t>(allowance.count(), 0));
  // Compares by subtraction because the sum could wrap to a tiny limit. With now 1000 and slack
  // 500, a stamp of 5000 becomes 1500.
  const uint64_t limit = local_now_millis > std::numeric_limits<uint64_t>::max() - slack
                             ? std::numeric_limits<uint64_t>::max()
                             : local_now_millis + slack;
  return std::min(at, limit);
}

uint64_t clamp_peer_stamp(uint64_t at, const Clock& clock, std::chrono::milliseconds allowance) {
  return clamp_peer_stamp(at, clock.unix_millis(), allowance);
}

}  // namespace tovra
