/*
 * Supplies microseconds from the steady clock and milliseconds from the system clock.
 */
#include "audio/audio_clock.h"

#include <chrono>

#include "kit/clock.h"

namespace tovra {

uint64_t monotonic_us() {
  // Initialised once even when several threads make the first call together.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t unix_time_ms() { return SystemClock::instance().unix_millis(); }

}  // namespace tovra
