// Chooses the bitrate (kbit/s) of the desk stream from the viewer's reports: halves on heavy loss
// before retransmission, takes 15 % off on loss after it or a long queue, 1 % off while the queue
// delay is 25 ms or more, and otherwise climbs: 5 % a step at first, 0.5 % near the rate at which
// trouble last began, never above 1.5 times the measured throughput and never within 1.5 s of a
// decrease. Owned by the host's feedback thread; no locking.
//
// A decrease for loss goes at once to just under what the viewer received (the delivered rate),
// when that is lower: on a link slower than the stream, halving step by step would keep the link's
// queue full for several reports and lose the picture meanwhile. Once the rate is under the link,
// the link's queue still holds what came before; the reports of that queue emptying are not trouble
// of the new rate: a decrease to the delivered rate is not followed by another within
// DECREASE_SPACING_MS, loss within DRAIN_WINDOW_MS of it lowers the rate only to the delivered rate
// (without the factor), and a long queue that is shorter than at the report before (draining)
// takes nothing off within DRAIN_WINDOW_MS of a decrease.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/error.h"

namespace tovra::desk {

struct RateLimits {
  uint32_t min_kbps = 0;
  uint32_t max_kbps = 0;
  uint32_t start_kbps = 0;

  // The lowest rate a stream goes down to, whatever the viewer allows: a slow link (Wi-Fi through
  // a wall, a mobile connection) must get a stream under its speed, or it carries no picture.
  static constexpr uint32_t FLOOR_KBPS = 500;
  // From the viewer's max_kbps: X = max(max_kbps, 2000); min = min(X, FLOOR_KBPS),
  // max = min(X, 200000), start = min(X, 20000).
  static RateLimits from_viewer_max(uint32_t max_kbps);
};

class RateController {
 public:
  // Fails ("min > max. min = {}, max = {}") when the limits are crossed.
  [[nodiscard]] static Result<RateController> create(const RateLimits& limits);

  // One step for a report with at least one expected datagram: `missed` and `lost` are ratios of
  // the expected count, `delay_ms` the queue delay, `now_ms` milliseconds since the feedback loop
  // started. Returns the new rate.
  uint32_t update(double missed, double lost, float delay_ms, uint64_t now_ms);

  static constexpr uint64_t DECREASE_SPACING_MS = 300;
  static constexpr uint64_t DRAIN_WINDOW_MS = 2000;
  // The share of the delivered rate a decrease goes to.
  static constexpr double DELIVERED_SHARE = 0.9;

  // The throughput the feedback loop measures; the ceiling of increases.
  void set_measured_kbps(double kbps) { measured_kbps_ = kbps; }
  // The rate at which the viewer received datagrams lately, from its reports.
  void set_delivered_kbps(double kbps) { delivered_kbps_ = kbps; }

  uint32_t rate_kbps() const { return rate_kbps_; }
  std::optional<uint32_t> recovery_kbps() const { return recovery_kbps_; }

  // Test seam: the state a scenario starts from.
  void set_state_for_test(uint32_t rate, std::optional<uint32_t> recovery,
                          std::optional<uint64_t> last_decrease_ms) {
    rate_kbps_ = rate;
    recovery_kbps_ = recovery;
    last_decrease_ms_ = last_decrease_ms;
  }

 private:
  explicit RateController(const RateLimits& limits);
  // Held back while the link's queue drains (see above).
  void decrease(double factor, uint64_t now_ms, bool delay_only, float delay_ms);
  void increase(uint64_t now_ms);

  std::optional<uint64_t> last_decrease_ms_;
  std::optional<double> measured_kbps_;
  std::optional<double> delivered_kbps_;
  std::optional<uint32_t> recovery_kbps_;
  bool last_decrease_to_delivered_ = false;
  std::optional<uint64_t> last_jump_ms_;  // the last cut to the delivered rate that began a descent
  float last_delay_ms_ = 0;
  uint32_t min_kbps_;
  uint32_t max_kbps_;
  uint32_t start_kbps_;
  uint32_t rate_kbps_;
};

}  // namespace tovra::desk
