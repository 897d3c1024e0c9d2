// The playout against a simulated sender whose audio clock runs at another rate than the output
// device's, over a network with a given jitter: a minute and a half of sound, in simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "audio/playout.h"
#include "fakes/fake_frame_decoder.h"

namespace tovra {
namespace {

struct Link {
  double skew_ppm;       // sender's clock rate minus the device's, in millionths
  double jitter_ms;      // extra network delay, uniform from 0 to this
  size_t device_frames;  // frames per device buffer
  uint32_t device_rate;  // Hz
};

struct Outcome {
  PlayoutCounters converged;  // counters when the measurement began
  PlayoutCounters end;
  float max_target = 0;     // over the measurement
  float max_bound = 0;      // the largest jitter_p995 + device period + 2 ms (at least 15 ms)
  double true_p995_ms = 0;  // of the jitter the link added
  float max_measured_jitter = 0;
};

Outcome simulate(const Link& link, double seconds, double converge_seconds) {
  auto log = std::make_shared<fakes::FakeFrameDecoder::Log>();
  Playout playout(std::make_unique<fakes::FakeFrameDecoder>(log));
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> jitter(0.0, link.jitter_ms * 1000.0);
  const double sender_rate = 1.0 + link.skew_ppm * 1e-6;
  const double start_us = 10'000'000;
  const double latency_us = 2'000;
  const double period_us = static_cast<double>(link.device_frames) * 1e6 / link.device_rate;
  const auto bytes = fakes::tone_packet(1, 0.2f);

  std::multimap<double, uint32_t> arriving;  // arrival time on the device's clock → seq
  std::vector<double> added;
  uint32_t next_sent = 0;
  auto send_until = [&](double until_us) {
    for (;;) {
      // Packet seq is captured at seq × 10 ms of the sender's clock.
      const double sent_us = start_us + next_sent * 10'000.0 / sender_rate;
      if (sent_us > until_us) return;
      const double extra = link.jitter_ms > 0 ? jitter(random) : 0.0;
      added.push_back(extra / 1000.0);
      arriving.emplace(sent_us + latency_us + extra, next_sent);
      ++next_sent;
    }
  };

  Outcome outcome;
  std::vector<float> out(link.device_frames * 2);
  bool measuring = false;
  for (double now = start_us; now < start_us + seconds * 1e6; now += period_us) {
    send_until(now);
    while (!arriving.empty() && arriving.begin()->first <= now) {
      const uint32_t seq = arriving.begin()->second;
      const uint64_t at = static_cast<uint64_t>(arriving.begin()->first);
      arriving.erase(arriving.begin());
      playout.push(seq, 7'000'000'000ull + uint64_t{seq} * 10'000, bytes, at);
    }
    playout.pull(out, 2, link.device_rate);
    if (!measuring && now >= start_us + converge_seconds * 1e6) {
      measuring = true;
      outcome.converged = playout.counters();
    }
    if (measuring) {
      outcome.max_target = std::max(outcome.max_target, playout.target());
      outcome.max_bound =
          std::max(outcome.max_bound,
                   std::max(15.0f, playout.jitter_p995() + playout.device_period() + 2.0f));
      outcome.max_measured_jitter = std::max(outcome.max_measured_jitter, playout.jitter_p995());
    }
  }
  outcome.end = playout.counters();
  std::sort(added.begin(), added.end());
  outcome.true_p995_ms = added[static_cast<size_t>(std::floor((added.size() - 1) * 0.995))];
  return outcome;
}

TEST(PlayoutSimulation, ClockSkewWithoutJitterNeedsNoDropsOrInserts) {
  const Link links[] = {
      {+300, 0, 480, 48000}, {-300, 0, 480, 48000},  {0, 0, 480, 48000},     {+300, 0, 441, 44100},
      {-300, 0, 441, 44100}, {+300, 0, 1024, 48000}, {-300, 0, 1024, 48000},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(testing::Message() << link.skew_ppm << " ppm, " << link.device_frames
                                    << " frames at " << link.device_rate << " Hz");
    const Outcome o = simulate(link, 90, 30);
    EXPECT_EQ(o.end.dropped, o.converged.dropped);
    EXPECT_EQ(o.end.inserted, o.converged.inserted);
    EXPECT_EQ(o.end.concealed, 0u);
    EXPECT_EQ(o.end.late, 0u);
    EXPECT_EQ(o.end.resets, 0u);
    EXPECT_LE(o.max_target, o.max_bound + 0.01f);
    // What the playout counts as jitter here is only the drift of 300 ppm within its 10-s window
    // of transit minimums: at most 3 ms.
    EXPECT_LE(o.max_measured_jitter, std::abs(link.skew_ppm) * 1e-6 * 10'000 + 0.1);
  }
}

TEST(PlayoutSimulation, TargetFollowsTheNetworkJitter) {
  const Link links[] = {
      {+300, 20, 480, 48000},
      {-300, 20, 480, 48000},
      {0, 60, 1024, 48000},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(testing::Message() << link.skew_ppm << " ppm, jitter " << link.jitter_ms << " ms");
    const Outcome o = simulate(link, 90, 30);
    EXPECT_EQ(o.end.concealed, o.converged.concealed);
    EXPECT_LE(o.max_target, o.max_bound + 0.01f);
    // The measured jitter is the link's own, plus at most the drift within the window.
    EXPECT_LE(o.max_measured_jitter,
              o.true_p995_ms + std::abs(link.skew_ppm) * 1e-6 * 10'000 + 0.5);
    EXPECT_GE(o.max_measured_jitter, o.true_p995_ms * 0.9);
  }
}

}  // namespace
}  // namespace tovra
