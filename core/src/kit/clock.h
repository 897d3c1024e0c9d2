// Time as the system's logic sees it. Code that waits or stamps takes a Clock, so that tests drive
// time with a ManualClock instead of sleeping. Both clocks are safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovra {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Steady::time_point now() const = 0;
  virtual System::time_point system_now() const = 0;
  // Returns once `deadline` has been reached.
  virtual void sleep_until(Steady::time_point deadline) = 0;

  void sleep_for(Steady::duration span) { sleep_until(now() + span); }
  // Milliseconds since the Unix epoch; 0 for a clock set before 1970.
  uint64_t unix_millis() const;
  // Microseconds since the Unix epoch; 0 for a clock set before 1970.
  uint64_t unix_micros() const;
};

// The machine's clocks. One process-wide instance.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point system_now() const override { return System::now(); }
  void sleep_until(Steady::time_point deadline) override;
};

// A clock that moves only when a test advances it; sleepers wake when their deadline is passed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(System::time_point system_start = System::time_point{} +
                                                         std::chrono::hours(24 * 365 * 56));
  Steady::time_point now() const override;
  System::time_point system_now() const override;
  void sleep_until(Steady::time_point deadline) override;

  void advance(Steady::duration span);
  // How many threads are blocked in sleep_until right now: lets a test wait until a worker sleeps.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  Steady::time_point steady_;
  System::time_point system_;
  int sleepers_ = 0;
};

}  // namespace tovra
