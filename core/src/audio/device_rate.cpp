/*
 * Range check for device sample rates, with both limits included, as a plain test and as an error
 * that names them.
 */
#include "audio/device_rate.h"

#include <fmt/format.h>

namespace tovra {

bool device_rate_usable(uint32_t rate) { return rate >= kMinDeviceRate && rate <= kMaxDeviceRate; }

Status check_device_rate(uint32_t rate) {
  if (device_rate_usable(rate)) return {};
  return fail(fmt::format("taxa de amostragem de {} Hz fora do intervalo aceito ({} a {} Hz)", rate,
                          kMinDeviceRate, kMaxDeviceRate));
}

}  // namespace tovra
