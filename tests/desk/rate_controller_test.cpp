#include "desk/rate_controller.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovra::desk {
namespace {

RateController make(uint32_t min, uint32_t max, uint32_t start) {
  auto controller = RateController::create({min, max, start});
  EXPECT_TRUE(controller.has_value());
  return *controller;
}

TEST(RateController, LimitsFromTheViewersMaximum) {
  struct Case {
    uint32_t viewer_max;
    RateLimits limits;
  };
  const Case cases[] = {
      {500, {500, 2000, 2000}}, {100000, {500, 100000, 20000}}, {300000, {500, 200000, 20000}}};
  for (const auto& c : cases) {
    const auto limits = RateLimits::from_viewer_max(c.viewer_max);
    EXPECT_EQ(limits.min_kbps, c.limits.min_kbps) << c.viewer_max;
    EXPECT_EQ(limits.max_kbps, c.limits.max_kbps) << c.viewer_max;
    EXPECT_EQ(limits.start_kbps, c.limits.start_kbps) << c.viewer_max;
  }
  auto pinned = make(2000, 2000, 2000);
  EXPECT_EQ(pinned.update(0.5, 0, 0, 3000), 2000u);
  EXPECT_EQ(pinned.update(0, 0, 0, 9000), 2000u);

  auto crossed = RateController::create({10, 5, 7});
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error().message(), "min > max. min = 10, max = 5");
}

TEST(RateController, OneStepTable) {
  struct Case {
    const char* name;
    uint32_t rate;
    double missed;
    double lost;
    float delay;
    uint32_t expected;
  };
  // No decrease before, t = 10000 ms, no measured throughput: increases are 5 % (at least 25).
  const Case cases[] = {
      {"missed exactly 0.1 is not heavy loss", 20000, 0.1, 0, 5, 20000},
      {"missed just above 0.1 halves", 20000, 0.1000001, 0, 5, 10000},
      {"lost above 0.005 takes 15 %", 20000, 0, 0.006, 5, 17000},
      {"delay above 40 takes 15 %", 20000, 0, 0, 41, 17000},
      {"delay 30 with some loss takes 1 %", 20000, 0.05, 0, 30, 19800},
      {"delay 20 with some loss changes nothing", 20000, 0.05, 0, 20, 20000},
      {"delay 10 with missed above 0.03 changes nothing", 20000, 0.05, 0, 10, 20000},
      {"a good report climbs 5 %", 20000, 0, 0, 5, 21000},
      {"a delay that is not a number climbs nowhere", 20000, 0, 0, NAN, 20000},
  };
  for (const auto& c : cases) {
    auto controller = make(100, 200000, c.rate);
    EXPECT_EQ(controller.update(c.missed, c.lost, c.delay, 10000), c.expected) << c.name;
  }
  auto small = make(100, 1000, 150);
  EXPECT_EQ(small.update(0, 0, 5, 10000), 175u);
}

TEST(RateController, RecoveryAfterABurstOfBadReports) {
  auto controller = make(8000, 200000, 20000);
  EXPECT_EQ(controller.update(0, 0.01, 5, 2500), 17000u);
  EXPECT_EQ(controller.recovery_kbps(), 20000u);
  EXPECT_EQ(controller.update(0, 0.01, 5, 2600), 14450u);
  EXPECT_EQ(controller.recovery_kbps(), 20000u);
  for (uint64_t t = 2700; t <= 4099; t += 100)
    EXPECT_EQ(controller.update(0, 0, 5, t), 14450u) << t;
  EXPECT_EQ(controller.update(0, 0, 5, 4099), 14450u);
  EXPECT_EQ(controller.update(0, 0, 5, 4100), 15172u);

  // Near the remembered rate the steps shrink to 0.5 %, and past 110 % of it it is forgotten.
  controller.set_state_for_test(16500, 20000, std::nullopt);
  EXPECT_EQ(controller.update(0, 0, 5, 20000), 16582u);
  controller.set_state_for_test(21990, 20000, std::nullopt);
  EXPECT_EQ(controller.update(0, 0, 5, 20000), 22099u);
  EXPECT_FALSE(controller.recovery_kbps().has_value());

  // The first 2 s never remember a rate.
  auto early = make(8000, 200000, 20000);
  early.update(0.5, 0, 5, 1000);
  EXPECT_FALSE(early.recovery_kbps().has_value());
}

TEST(RateController, NeverClimbsPastOneAndAHalfTimesTheMeasuredThroughput) {
  auto controller = make(8000, 200000, 14900);
  controller.set_measured_kbps(10000);
  EXPECT_EQ(controller.update(0, 0, 5, 10000), 15000u);
  EXPECT_EQ(controller.update(0, 0, 5, 10100), 15000u);
}

TEST(RateController, ADecreaseGoesUnderWhatTheViewerReceivedAndLetsTheLinkDrain) {
  // A 2000 kbit/s link under a 20000 kbit/s stream: the first bad report goes to 90 % of what
  // arrived, not to half of the rate.
  auto controller = make(500, 200000, 20000);
  controller.set_delivered_kbps(2000);
  EXPECT_EQ(controller.update(0.8, 0.2, 120, 3000), 1800u);
  // The link's queue of the old rate still shows in the reports of the next 300 ms.
  EXPECT_EQ(controller.update(0.5, 0.1, 140, 3100), 1800u);
  EXPECT_EQ(controller.update(0.2, 0, 130, 3299), 1800u);
  // Past the spacing, a queue that is shorter than at the report before is draining: nothing.
  EXPECT_EQ(controller.update(0, 0, 90, 3400), 1800u);
  EXPECT_EQ(controller.update(0, 0, 60, 3500), 1800u);
  // One that grows again is trouble of the new rate.
  EXPECT_EQ(controller.update(0, 0, 70, 3600), 1530u);
  // Loss soon after the cut goes to what arrived, without halving on top: 90 % of 1600.
  controller.set_delivered_kbps(1600);
  EXPECT_EQ(controller.update(0.5, 0.01, 30, 3700), 1440u);
  // More loss with as much arriving takes nothing more off.
  EXPECT_EQ(controller.update(0.5, 0.01, 30, 4000), 1440u);
  // Once the window has passed, loss decreases with the factor again.
  controller.set_delivered_kbps(3000);
  EXPECT_EQ(controller.update(0, 0.01, 30, 5100), 1224u);

  // When the viewer received more than the decrease leaves, the decrease is as before.
  auto plenty = make(500, 200000, 20000);
  plenty.set_delivered_kbps(30000);
  EXPECT_EQ(plenty.update(0.5, 0, 5, 3000), 10000u);
  EXPECT_EQ(plenty.update(0.5, 0, 5, 3100), 5000u);
  // A long queue without loss takes the factor only, whatever the stream used: a still screen on
  // a busy computer.
  auto still = make(500, 200000, 20000);
  still.set_delivered_kbps(300);
  EXPECT_EQ(still.update(0, 0, 60, 3000), 17000u);
  // The floor holds whatever the viewer received.
  auto floor = make(500, 200000, 20000);
  floor.set_delivered_kbps(100);
  EXPECT_EQ(floor.update(0.5, 0, 5, 3000), 500u);
}

}  // namespace
}  // namespace tovra::desk
