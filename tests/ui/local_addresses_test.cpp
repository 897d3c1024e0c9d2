// Which of this computer's IPv4 addresses the pairing code offers.
#include <gtest/gtest.h>

#include "ui/services.h"

namespace tovra::ui {
namespace {

using Address = std::array<uint8_t, 4>;

TEST(LocalAddresses, PrivateRanges) {
  struct Case {
    Address address;
    bool is_private;
  };
  // Ranges are probed on both sides of their edges: 100.64 to 100.127 and 172.16 to 172.31 are in,
  // while 100.63, 100.128, 172.15 and 172.32 are out. Link-local 169.254 counts as private,
  // loopback does not.
  const std::vector<Case> cases = {
      {{10, 0, 0, 5}, true},     {{100, 64, 0, 1}, true},   {{100, 127, 255, 1}, true},
      {{100, 63, 0, 1}, false},  {{100, 128, 0, 1}, false}, {{169, 254, 10, 10}, true},
      {{169, 253, 0, 1}, false}, {{172, 16, 0, 1}, true},   {{172, 31, 255, 1}, true},
      {{172, 32, 0, 1}, false},  {{172, 15, 0, 1}, false},  {{192, 168, 1, 20}, true},
      {{192, 169, 0, 1}, false}, {{127, 0, 0, 1}, false},   {{8, 8, 8, 8}, false},
      {{0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.address));
    EXPECT_EQ(is_private_ipv4(c.address), c.is_private);
  }
}

TEST(LocalAddresses, RouteFirstNoDuplicatesAtMostFour) {
  struct Case {
    const char* name;
    // Empty when no route address is known; the choice then comes from the interfaces alone, in
    // their order.
    std::optional<Address> route;
    std::vector<Address> interfaces;
    std::vector<Address> chosen;
  };
  const std::vector<Case> cases = {
      {"the route's address first, public ones left out",
       Address{192, 168, 1, 20},
       {{192, 168, 1, 20}, {10, 0, 0, 5}, {8, 8, 8, 8}},
       {{192, 168, 1, 20}, {10, 0, 0, 5}}},
      {"six private interfaces give four",
       std::nullopt,
       {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}, {10, 0, 0, 6}},
       {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}}},
      {"a public route is not offered",
       Address{203, 0, 113, 9},
       {{127, 0, 0, 1}, {172, 20, 0, 2}},
       {{172, 20, 0, 2}}},
      {"nothing private", std::nullopt, {{127, 0, 0, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_local_addresses(c.route, c.interfaces), c.chosen);
  }
}

}  // namespace
}  // namespace tovra::ui
