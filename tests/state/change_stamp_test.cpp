/*
 * Checks how far into the future a peer's stamp may lie, first with plain numbers and then through
 * a clock that the test moves by hand.
 */
#include <gtest/gtest.h>

#include <limits>

#include "state/change_stamp.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

TEST(ClampPeerStamp, FutureStampsHeldToNowPlusAllowance) {
  constexpr uint64_t now = 1'800'000'000'000;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t at;
    uint64_t local_now;
    uint64_t result;
  };
  // In milliseconds, a stamp 60'000 ahead passes, while one 86'400'000'000 ahead comes back as now
  // + 120'000. In the last row the limit must stop at max, because max - 10 plus the allowance
  // would wrap round to a small number.
  const Case cases[] = {
      {"in the past: unchanged", now - 5000, now, now - 5000},
      {"a little ahead: unchanged", now + 60'000, now, now + 60'000},
      {"at the allowance: unchanged", now + 120'000, now, now + 120'000},
      {"far ahead: clamped", now + 86'400'000'000, now, now + 120'000},
      {"the largest stamp: clamped", max, now, now + 120'000},
      {"0 stays 0", 0, now, 0},
      {"no overflow near the top", max, max - 10, max},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_peer_stamp(c.at, c.local_now), c.result) << c.name;
}

TEST(ClampPeerStamp, ReadsTheClock) {
  ManualClock clock;
  const uint64_t now = clock.unix_millis();
  EXPECT_EQ(clamp_peer_stamp(now + 10'000'000, clock, 1s), now + 1000);
  // After the hour the stamp is still ahead of the new limit, 10'000'000 against 3'601'000, so the
  // limit is returned again.
  clock.advance(1h);
  EXPECT_EQ(clamp_peer_stamp(now + 10'000'000, clock, 1s), now + 3'600'000 + 1000);
}

}  // namespace
}  // namespace tovra
