/*
 * Checks at the borders of the accepted range that a device's sample rate is let through or
 * refused with a message that names the rate.
 */
#include "audio/device_rate.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(DeviceRate, OnlyRatesFrom8To384KHzOpenAStream) {
  struct Case {
    uint32_t rate;
    bool accepted;
  };
  // Both limits are accepted themselves; 7999 and 384001 are the nearest refused values.
  const Case cases[] = {{0, false},     {1, false},      {7999, false},
                        {8000, true},   {44100, true},   {48000, true},
                        {384000, true}, {384001, false}, {4294967295u, false}};
  for (const Case& c : cases) {
    auto checked = check_device_rate(c.rate);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.rate;
    if (!c.accepted) {
      EXPECT_EQ(checked.error().message(), "taxa de amostragem de " + std::to_string(c.rate) +
                                               " Hz fora do intervalo aceito (8000 a 384000 Hz)");
    }
  }
}

}  // namespace
}  // namespace tovra
