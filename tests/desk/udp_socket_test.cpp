/*
 * Runs the UDP layer against real loopback sockets and checks which addresses it accepts, what a
 * new socket reports, how received datagrams are labelled and how a receive ends without data.
 * Every socket gets its own port from the system, so the tests share no state and can run in any
 * order.
 */
#include "desk/udp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

namespace tovra::desk {
namespace {

TEST(RequireIpv4, KeepsIpv4AndUnwrapsOnlyMappedIpv6) {
  struct Case {
    const char* address;
    std::optional<Ipv4Address> expected;
  };
  const Case cases[] = {
      {"192.168.1.5:4000", Ipv4Address{{192, 168, 1, 5}}},
      {"[::ffff:192.168.1.5]:4000", Ipv4Address{{192, 168, 1, 5}}},
      {"[::1]:4000", std::nullopt},
      {"[fe80::1]:4000", std::nullopt},
      {"[::192.168.1.5]:4000", std::nullopt},
      {"[2001:db8::ffff:c0a8:105]:4000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = SocketAddress::parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    auto result = require_ipv4(*address);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.address;
      EXPECT_EQ(*result, *c.expected) << c.address;
    } else {
      ASSERT_FALSE(result.has_value()) << c.address;
      EXPECT_EQ(result.error().message(), "a medição só funciona em IPv4") << c.address;
    }
  }
}

TEST(UdpSocket, BindsAnEphemeralPortAndReportsTheBuffersGranted) {
  auto socket = bind_udp_socket();
  ASSERT_TRUE(socket.has_value());
  EXPECT_NE(socket->local_port(), 0);
  EXPECT_GT(socket->buffer_sizes().receive, 0);
  EXPECT_GT(socket->buffer_sizes().send, 0);
  EXPECT_EQ(::fcntl(socket->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(UdpSocket, BatchSendAndReceiveMarkTheExpectedSource) {
  auto a = bind_udp_socket();
  auto b = bind_udp_socket();
  auto stranger = bind_udp_socket();
  ASSERT_TRUE(a && b && stranger);
  // A lost datagram then fails the test instead of blocking it.
  ASSERT_TRUE(b->set_recv_timeout(std::chrono::milliseconds(2000)).has_value());
  const auto to_b = SocketAddress::loopback(b->local_port());
  const auto from_a = SocketAddress::loopback(a->local_port());

  std::vector<uint8_t> one(100, 1), two(1200, 2), three(1, 3);
  // Sent before the batch, so it is first in b's queue and a wrong label cannot hide behind the
  // order.
  stranger->send_to(three, to_b);
  const std::span<const uint8_t> batch[] = {one, two};
  a->send_batch(batch, to_b);

  std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(2048));
  std::vector<UdpSocket::Slot> slots;
  for (auto& buffer : buffers) slots.push_back({buffer});
  size_t total = 0;
  std::vector<std::pair<size_t, bool>> seen;
  // One call may return fewer than three datagrams. Slots are refilled from the first on every
  // call, so results are copied out before the next.
  while (total < 3) {
    auto got = b->recv_batch(std::span(slots).subspan(0), from_a);
    ASSERT_TRUE(got.has_value());
    for (size_t i = 0; i < *got; ++i) seen.emplace_back(slots[i].length, slots[i].from_expected);
    total += *got;
  }
  const std::vector<std::pair<size_t, bool>> expected = {{1, false}, {100, true}, {1200, true}};
  EXPECT_EQ(seen, expected);
}

TEST(UdpSocket, ReceiveTimesOutAndShutdownWakesTheReceiver) {
  auto socket = bind_udp_socket();
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(socket->set_recv_timeout(std::chrono::milliseconds(5)).has_value());
  std::vector<uint8_t> buffer(64);
  auto timed_out = socket->recv_from(buffer);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::timed_out);

  // The 5 ms timeout is still set, so only the error kind tells a shut down socket from a quiet
  // one.
  socket->shutdown();
  auto closed = socket->recv_from(buffer);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::closed);
}

}  // namespace
}  // namespace tovra::desk
