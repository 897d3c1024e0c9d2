// Socket addresses as text, both ways.
#include <gtest/gtest.h>

#include "wire/socket_address.h"

namespace tovra {
namespace {

TEST(SocketAddress, ParsesAndWritesBothFamilies) {
  struct Case {
    const char* scenario;
    const char* text;
    const char* written;  // nullptr: refused
    int family;
  };
  // The refused rows leave family at 0, which is never compared. 65536 is one past the largest
  // 16-bit port.
  const Case cases[] = {
      {"IPv4", "192.168.0.7:5000", "192.168.0.7:5000", AF_INET},
      {"IPv6", "[fe80::1]:80", "[fe80::1]:80", AF_INET6},
      {"IPv6 written short", "[0:0:0:0:0:0:0:1]:1", "[::1]:1", AF_INET6},
      {"no port", "10.0.0.1", nullptr, 0},
      {"port too large", "10.0.0.1:65536", nullptr, 0},
      {"empty port", "10.0.0.1:", nullptr, 0},
      {"IPv6 without brackets", "::1:80", nullptr, 0},
      {"name instead of address", "localhost:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto address = SocketAddress::parse(c.text);
    if (c.written == nullptr) {
      ASSERT_FALSE(address);
      // The error must quote the rejected text unchanged. The loop then moves on, as there is no
      // address to inspect.
      EXPECT_EQ(address.error().message(), std::string("endereço inválido: ") + c.text);
      continue;
    }
    ASSERT_TRUE(address) << address.error().chain();
    EXPECT_EQ(address->to_string(), c.written);
    std::string written = c.written;
    // The last colon separates the port, since IPv6 hosts contain colons themselves:
    // "[fe80::1]:80" gives "[fe80::1]", brackets included.
    EXPECT_EQ(address->host_text(), written.substr(0, written.rfind(':')));
    EXPECT_EQ(address->family(), c.family);
  }
  // Addresses built without parsing must agree with the text form, in octet order and port.
  EXPECT_EQ(SocketAddress::ipv4({10, 1, 2, 3}, 7).to_string(), "10.1.2.3:7");
  EXPECT_EQ(SocketAddress::loopback(9), *SocketAddress::parse("127.0.0.1:9"));
}

}  // namespace
}  // namespace tovra
