// A clock for single-threaded simulations: sleeping moves time forward at once, so a test drives a
// whole stream through seconds of protocol time without waiting. One thread only.
#pragma once

#include <chrono>

#include "kit/clock.h"

namespace tovra::test {

class SteppingClock final : public Clock {
 public:
  Steady::time_point now() const override { return steady_; }
  System::time_point system_now() const override {
    return system_start_ + std::chrono::duration_cast<System::duration>(steady_ - steady_start_);
  }
  void sleep_until(Steady::time_point deadline) override {
    if (deadline > steady_) steady_ = deadline;
  }
  void advance(Steady::duration span) { steady_ += span; }

 private:
  Steady::time_point steady_start_ = Steady::time_point() + std::chrono::hours(100);
  Steady::time_point steady_ = steady_start_;
  System::time_point system_start_ = System::time_point() + std::chrono::hours(24 * 365 * 56);
};

}  // namespace tovra::test
