// The sample rates a sound stream may run at. Both the playout (which divides by the output
// device's rate) and the sender's resampler (which steps through its input by the capture rate
// over 48 kHz) need a real rate: 0 would divide by zero or never advance. Any thread.
#pragma once

#include <cstdint>

#include "kit/error.h"

namespace tovra {

inline constexpr uint32_t kMinDeviceRate = 8000;
inline constexpr uint32_t kMaxDeviceRate = 384000;

bool device_rate_usable(uint32_t rate);

// Refuses a rate outside 8 to 384 kHz when a stream opens: "taxa de amostragem de N Hz fora do
// intervalo aceito (8000 a 384000 Hz)".
[[nodiscard]] Status check_device_rate(uint32_t rate);

}  // namespace tovra
