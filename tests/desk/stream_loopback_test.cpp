// The whole desk stream over loopback sockets with simulated loss and a simulated bottleneck,
// driven on a stepping clock (seconds of protocol time take a fraction of that).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "desk/stream_fixture.h"

namespace tovra::desk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

bool consecutive(const std::vector<uint64_t>& frames) {
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] != frames[i - 1] + 1) return false;
  }
  return true;
}

TEST(StreamLoopback, WithFivePercentLossEveryFrameArrivesWholeAndInOrder) {
  ScopedEnv loss("TOVRA_SIM_LOSS", "0.05");
  StreamSim sim(SimSettings::from_env());
  ASSERT_FALSE(sim.run_for(seconds(4)).has_value());
  // The loss pattern always takes the stream's very first datagram, which no gap reveals, so the
  // viewer starts on the keyframe it asks for; from there on every frame reached the decoder, in
  // order (the receiver hands on only frames whose every fragment arrived).
  ASSERT_FALSE(sim.delivered.empty());
  EXPECT_EQ(sim.source.keyframes_, 2u);
  EXPECT_TRUE(consecutive(sim.delivered));
  EXPECT_GE(sim.delivered.size(), sim.source.sequence_ - sim.delivered.front() - 3);
  EXPECT_GT(sim.state.resends.load() + 0, 0u);
  EXPECT_EQ(sim.receiver.decode_drops(), 0u);
  EXPECT_EQ(sim.damaged, 0u);
}

TEST(StreamLoopback, ABottleneckOf12000KbpsSettlesWithin10SecondsWithLittleResidualLoss) {
  ScopedEnv bottleneck("TOVRA_SIM_KBPS", "12000");
  StreamSim sim(SimSettings::from_env());
  // The stream starts at 20000 kbit/s, well above what the bottleneck carries.
  struct Sample {
    uint32_t rate;
    uint32_t expected;
    uint32_t lost;
  };
  std::vector<Sample> seconds_seen;
  for (int second = 0; second < 14; ++second) {
    ASSERT_FALSE(sim.run_for(seconds(1)).has_value()) << second;
    const auto totals = sim.state.take_totals();
    seconds_seen.push_back({sim.state.rate_kbps.load(), totals.expected_sum, totals.lost_sum});
  }
  // From 10 s on: the rate stays at or below the bottleneck, without falling far under it, and
  // under 1 % of the datagrams are lost for good.
  uint64_t expected = 0;
  uint64_t lost = 0;
  for (size_t s = 10; s < seconds_seen.size(); ++s) {
    EXPECT_LE(seconds_seen[s].rate, 12600u) << "second " << s;
    EXPECT_GE(seconds_seen[s].rate, 6000u) << "second " << s;
    expected += seconds_seen[s].expected;
    lost += seconds_seen[s].lost;
  }
  ASSERT_GT(expected, 0u);
  EXPECT_LT(static_cast<double>(lost) / static_cast<double>(expected), 0.01)
      << lost << " of " << expected;
  EXPECT_TRUE(consecutive(sim.delivered) || sim.source.keyframes_ > 1);
}

// Links slower and faster than the 20000 kbit/s a stream starts at. The source's keyframes are
// four pictures large, as the encoder's are. Within `settle` the controller's rate comes under the
// link and stays there without falling far below it; what leaves the host, resends included, stays
// within the rate; pictures keep reaching the viewer, with no gap of a second after the first 3 s;
// and the viewer's requests do not turn into a train of keyframes.
TEST(StreamLoopback, ThroughALinkTheStreamSettlesUnderItAndPicturesKeepComing) {
  struct Case {
    uint32_t link_kbps;
    int settle_s;
  };
  const Case cases[] = {{2000, 4}, {5000, 4}, {50000, 6}};
  constexpr int kSeconds = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_kbps);
    StreamSim sim({static_cast<double>(c.link_kbps), 0});
    sim.source.keyframe_factor_ = 4;
    struct Second {
      uint32_t rate;
      double sent_kbps;
    };
    std::vector<Second> seconds_seen;
    uint64_t sent_before = 0;
    for (int second = 0; second < kSeconds; ++second) {
      ASSERT_FALSE(sim.run_for(seconds(1)).has_value()) << second;
      const uint64_t sent = sim.state.bytes_total.load() + sim.state.resent_bytes_total.load();
      seconds_seen.push_back({sim.state.rate_kbps.load(), (sent - sent_before) * 8.0 / 1000.0});
      sent_before = sent;
    }
    double rate_sum = 0;
    for (int s = c.settle_s; s < kSeconds; ++s) {
      const auto& seen = seconds_seen[static_cast<size_t>(s)];
      EXPECT_LE(seen.rate, c.link_kbps) << "second " << s;
      // The rate of the second before: frames of that second were encoded at it.
      const auto before = seconds_seen[static_cast<size_t>(s - 1)].rate;
      EXPECT_LE(seen.sent_kbps, std::max(before, seen.rate) * 1.1) << "second " << s;
      rate_sum += seen.rate;
    }
    EXPECT_GE(rate_sum / (kSeconds - c.settle_s), c.link_kbps * 0.5);
    // Pictures after the first 3 s: at least 80 % of the frame rate, never a second without one.
    const Instant warm = sim.clock.now() - seconds(kSeconds - 3);
    size_t after_warm = 0;
    auto longest_gap = Clock::Steady::duration::zero();
    std::optional<Instant> previous;
    for (const Instant at : sim.delivered_at) {
      if (at < warm) continue;
      ++after_warm;
      longest_gap = std::max(longest_gap, at - previous.value_or(warm));
      previous = at;
    }
    longest_gap = std::max(longest_gap, sim.clock.now() - previous.value_or(warm));
    EXPECT_GE(after_warm, static_cast<size_t>(StreamSim::FPS * (kSeconds - 3) * 0.8));
    EXPECT_LT(longest_gap, seconds(1))
        << std::chrono::duration_cast<milliseconds>(longest_gap).count() << " ms";
    EXPECT_LE(sim.source.keyframes_, 4u);
    EXPECT_EQ(sim.damaged, 0u);
  }
}

TEST(StreamLoopback, ASilentViewerIsGivenUpAfterFiveSeconds) {
  StreamSim sim({});
  const auto start = sim.clock.now();
  auto ended = sim.run_for(seconds(10), /*viewer_alive=*/false);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ(**ended, "visor parou de responder");
  const auto after = sim.clock.now() - start;
  EXPECT_GT(after, seconds(5));
  EXPECT_LT(after, seconds(5) + milliseconds(100));
  EXPECT_TRUE(sim.stop->load());
}

TEST(StreamLoopback, SimulationSwitchesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<double> parsed;
  };
  const Case cases[] = {{"1.5", 1.5},         {"0.05", 0.05},        {"0", std::nullopt},
                        {"-1", std::nullopt}, {"abc", std::nullopt}, {"5x", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env("TOVRA_SIM_LOSS", c.value);
    EXPECT_EQ(sim_env_number("TOVRA_SIM_LOSS"), c.parsed) << c.value;
  }
  EXPECT_EQ(sim_env_number("TOVRA_SIM_LOSS"), std::nullopt);
}

}  // namespace
}  // namespace tovra::desk::test
