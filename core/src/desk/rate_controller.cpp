#include "desk/rate_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovra::desk {

namespace {

constexpr uint64_t HOLD_AFTER_DECREASE_MS = 1500;
constexpr uint64_t NO_RECOVERY_BEFORE_MS = 2000;
// The smallest steps up: small beside the lowest rates, where a large one would overrun a slow
// link at once.
constexpr uint32_t MIN_STEP_KBPS = 25;
constexpr uint32_t MIN_CREEP_KBPS = 5;

uint32_t to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

}  // namespace

RateLimits RateLimits::from_viewer_max(uint32_t max_kbps) {
  const uint32_t x = std::max<uint32_t>(max_kbps, 2000);
  return {std::min<uint32_t>(x, FLOOR_KBPS), std::min<uint32_t>(x, 200000),
          std::min<uint32_t>(x, 20000)};
}

Result<RateController> RateController::create(const RateLimits& limits) {
  if (limits.max_kbps < limits.min_kbps) {
    return fail(fmt::format("min > max. min = {}, max = {}", limits.min_kbps, limits.max_kbps));
  }
  return RateController(limits);
}

RateController::RateController(const RateLimits& limits)
    : min_kbps_(limits.min_kbps),
      max_kbps_(limits.max_kbps),
      start_kbps_(limits.start_kbps),
      rate_kbps_(std::clamp(limits.start_kbps, limits.min_kbps, limits.max_kbps)) {}

uint32_t RateController::update(double missed, double lost, float delay_ms, uint64_t now_ms) {
  // Comparisons as written: a value that is not a number satisfies none of them.
  if (missed > 0.1) {
    decrease(0.5, now_ms, false, delay_ms);
  } else if (lost > 0.005 || delay_ms > 40) {
    decrease(0.85, now_ms, !(lost > 0.005), delay_ms);
  } else if (missed <= 0.03 && delay_ms < 15) {
    increase(now_ms);
  } else if (delay_ms >= 25) {
    rate_kbps_ -= rate_kbps_ / 100;
  }
  rate_kbps_ = std::clamp(rate_kbps_, min_kbps_, max_kbps_);
  if (!std::isnan(delay_ms)) last_delay_ms_ = delay_ms;
  return rate_kbps_;
}

void RateController::decrease(double factor, uint64_t now_ms, bool delay_only, float delay_ms) {
  const bool known = delivered_kbps_ && *delivered_kbps_ > 0;
  bool after_jump = false;
  if (last_decrease_ms_) {
    const uint64_t since = now_ms > *last_decrease_ms_ ? now_ms - *last_decrease_ms_ : 0;
    // The link's queue of the rate before still draining.
    if (last_decrease_to_delivered_ && since < DECREASE_SPACING_MS) return;
    if (delay_only && since < DRAIN_WINDOW_MS && delay_ms < last_delay_ms_) return;
    after_jump = last_jump_ms_ && now_ms - std::min(now_ms, *last_jump_ms_) < DRAIN_WINDOW_MS;
  }
  // Loss means the link is full, and what the viewer received is about its speed. A queue alone
  // says less: the stream may be using far less than its rate (a still screen) while a busy
  // computer delays it, so it takes the factor only.
  const bool to_delivered = !delay_only && known;
  const double limit = to_delivered ? DELIVERED_SHARE * *delivered_kbps_ : 4294967295.0;
  // Soon after a cut to what the viewer received, loss is mostly what the link still held of the
  // rate before (and the resends it caused): the rate follows the delivered rate, without the
  // factor on top.
  const double reduced = (to_delivered && after_jump ? 1.0 : factor) * rate_kbps_;
  const uint32_t next = to_u32(std::min(reduced, limit));
  if (next >= rate_kbps_) return;
  // Remember the rate in force, unless this decrease follows another within the hold (a burst of
  // bad reports keeps the rate from before the burst) or the stream is still starting.
  const uint64_t since =
      last_decrease_ms_ && now_ms > *last_decrease_ms_ ? now_ms - *last_decrease_ms_ : 0;
  if (now_ms > NO_RECOVERY_BEFORE_MS && (!last_decrease_ms_ || since >= HOLD_AFTER_DECREASE_MS)) {
    recovery_kbps_ = rate_kbps_;
  }
  last_decrease_to_delivered_ = limit < factor * rate_kbps_;
  if (last_decrease_to_delivered_ && !after_jump) last_jump_ms_ = now_ms;
  rate_kbps_ = next;
  last_decrease_ms_ = now_ms;
}

void RateController::increase(uint64_t now_ms) {
  uint32_t ceiling = 4294967295u;
  if (measured_kbps_) ceiling = std::max(min_kbps_, to_u32(1.5 * *measured_kbps_));
  if (last_decrease_ms_) {
    const uint64_t since = now_ms > *last_decrease_ms_ ? now_ms - *last_decrease_ms_ : 0;
    if (since < HOLD_AFTER_DECREASE_MS) return;
  }
  if (rate_kbps_ >= ceiling) return;
  uint32_t step;
  if (recovery_kbps_ && !(0.8 * *recovery_kbps_ > rate_kbps_)) {
    step = std::max<uint32_t>(rate_kbps_ / 200, MIN_CREEP_KBPS);
  } else {
    step = std::max<uint32_t>(rate_kbps_ / 20, MIN_STEP_KBPS);
  }
  rate_kbps_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{rate_kbps_} + step, ceiling));
  if (recovery_kbps_ && 1.1 * *recovery_kbps_ < rate_kbps_) recovery_kbps_.reset();
}

}  // namespace tovra::desk
