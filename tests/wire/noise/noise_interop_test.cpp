// Our channel against an independent Noise implementation (Debian's python3-dissononce) over a real
// loopback TCP connection, once in each role: both ends agree on the handshake hash, and Control
// and Data messages cross both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/bytes.h"
#include "support/channel_peer.h"
#include "wire/channel.h"

namespace tovra::noise {
// Names the role in test listings.
inline void PrintTo(NoiseRole role, std::ostream* out) {
  *out << (role == NoiseRole::initiator ? "initiator" : "responder");
}
}  // namespace tovra::noise

namespace tovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* PYTHON = "/usr/bin/python3";

bool dissononce_installed() {
  const std::string command = std::string(PYTHON) + " -c 'import dissononce' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> peer_pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

class NoiseInterop : public ::testing::TestWithParam<NoiseRole> {};

TEST_P(NoiseInterop, HandshakeAndMessagesBothWays) {
  if (!dissononce_installed()) GTEST_SKIP() << "python3-dissononce is not installed";
  const NoiseRole our_role = GetParam();
  auto listener = TcpListener::bind(SocketAddress::loopback(0));
  ASSERT_TRUE(listener);
  const uint16_t port = listener->local_address()->port();
  auto key = test::make_key();
  const std::string command = std::string(PYTHON) + " " + TOVRA_SOURCE_DIR +
                              "/tests/wire/noise/noise_peer.py " +
                              (our_role == NoiseRole::initiator ? "responder" : "initiator") + " " +
                              std::to_string(port) + " " + test::to_hex(key.public_key);
  // Declared before the channel, so that on an early return the channel closes first and the peer
  // ends before pclose waits for it.
  std::unique_ptr<FILE, int (*)(FILE*)> process(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(process, nullptr);
  FILE* python = process.get();

  auto socket = listener->accept(10s);
  ASSERT_TRUE(socket) << socket.error().chain();
  auto channel = noise_handshake(std::move(*socket), key.private_key, our_role);
  ASSERT_TRUE(channel) << channel.error().chain();

  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, python), nullptr);
  const std::string text(line);
  const auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string peer_key = text.substr(0, space);
  const std::string peer_hash = text.substr(space + 1, 64);
  EXPECT_EQ((*channel)->peer_id(), peer_key);
  EXPECT_EQ(test::to_hex((*channel)->handshake_hash()), peer_hash);
  EXPECT_EQ((*channel)->verification_code(), verification_code(test::from_hex(peer_hash)));

  // What the peer sends first: a Ping and 150000 bytes of Data.
  auto ping = recv_control(**channel);
  ASSERT_TRUE(ping) << ping.error().chain();
  EXPECT_EQ(*ping, Msg{msg::Ping{}});
  auto data = recv_message(**channel);
  ASSERT_TRUE(data) << data.error().chain();
  ASSERT_TRUE(std::holds_alternative<channel_message::Data>(*data));
  EXPECT_EQ(std::get<channel_message::Data>(*data).bytes, peer_pattern(150000));

  // What we send comes back unchanged.
  const Msg hello = msg::Hello{"mesa", Role::Daemon};
  ASSERT_TRUE(send_msg(**channel, hello));
  std::vector<uint8_t> ours = peer_pattern(200001);
  ours[0] ^= 0xff;
  ASSERT_TRUE(send_data(**channel, ours));
  auto echoed_hello = recv_control(**channel);
  ASSERT_TRUE(echoed_hello) << echoed_hello.error().chain();
  EXPECT_EQ(*echoed_hello, hello);
  auto echoed_data = recv_message(**channel);
  ASSERT_TRUE(echoed_data) << echoed_data.error().chain();
  ASSERT_TRUE(std::holds_alternative<channel_message::Data>(*echoed_data));
  EXPECT_EQ(std::get<channel_message::Data>(*echoed_data).bytes, ours);

  channel->reset();
  EXPECT_EQ(pclose(process.release()), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, NoiseInterop,
                         ::testing::Values(NoiseRole::initiator, NoiseRole::responder),
                         [](const auto& info) {
                           return info.param == NoiseRole::initiator ? "WeInitiate" : "WeRespond";
                         });

}  // namespace
}  // namespace tovra
