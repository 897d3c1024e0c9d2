/*
 * Gives Unix times from whichever clock is in use, with one clock that follows the system and one
 * that moves only by advance(). The manual clock keeps both its times and a count of sleepers
 * under one mutex, and advance() wakes the sleepers to check their deadlines.
 */
#include "kit/clock.h"

#include <thread>

namespace tovra {

namespace {

template <class Unit>
uint64_t since_epoch(Clock::System::time_point at) {
  auto count = std::chrono::duration_cast<Unit>(at.time_since_epoch()).count();
  // Times before 1970 become 0 instead of wrapping to huge unsigned values.
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

}  // namespace

uint64_t Clock::unix_millis() const { return since_epoch<std::chrono::milliseconds>(system_now()); }

uint64_t Clock::unix_micros() const { return since_epoch<std::chrono::microseconds>(system_now()); }

SystemClock& SystemClock::instance() {
  // Never destroyed: detached threads (the log writer among them) may still read the clock while
  // the process runs its exit handlers.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

void SystemClock::sleep_until(Steady::time_point deadline) {
  std::this_thread::sleep_until(deadline);
}

ManualClock::ManualClock(System::time_point system_start)
    : steady_(Steady::time_point{} + std::chrono::hours(1)), system_(system_start) {}

Clock::Steady::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

Clock::System::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::sleep_until(Steady::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // A deadline already reached returns at once. For one 500 ms ahead, advancing 300 ms wakes the
  // thread but it waits on; another 300 ms lets it return.
  moved_.wait(lock, [&] { return steady_ >= deadline; });
  --sleepers_;
}

void ManualClock::advance(Steady::duration span) {
  {
    std::lock_guard lock(mutex_);
    steady_ += span;
    system_ += std::chrono::duration_cast<System::duration>(span);
  }
  // Sleepers may have different deadlines, so all are woken and each checks its own.
  moved_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace tovra
