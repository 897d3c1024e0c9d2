// The two clocks of sound sharing: the audio clock, in microseconds since its first use in this
// process (capture times, probes, echoes and play times are all on it; two computers' audio
// clocks are unrelated), and the wall clock in Unix milliseconds (`since` of the listening
// preferences). Any thread.
#pragma once

#include <cstdint>

namespace tovra {

// Whole microseconds on the monotonic clock since the audio clock's start instant, which is fixed
// by the first call in the process.
uint64_t monotonic_us();

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 for a system time before 1970.
uint64_t unix_time_ms();

}  // namespace tovra
