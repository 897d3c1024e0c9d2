// The channel's handshake over loopback: identities, the verification code, and every way it
// fails, against our own channel and against a peer driven by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "support/bytes.h"
#include "support/channel_peer.h"
#include "support/trickle.h"
#include "wire/channel.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using test::to_hex;

// The first four bytes are read as a big-endian number, its last six decimal digits are kept with
// leading zeros, and a space goes in the middle. 0x12345678 is 305419896, which leaves 419896 and
// prints as "419 896".
TEST(VerificationCode, FromTheFirstFourBytesOfTheHash) {
  struct Case {
    const char* scenario;
    std::vector<uint8_t> hash;
    const char* code;
  };
  // The fifth byte of the first hash must not change the code. 0x000f4240 is 1000000, whose
  // remainder by a million is 0, and 0xffffffff is 4294967295, which leaves 967295.
  const Case cases[] = {
      {"12 34 56 78", {0x12, 0x34, 0x56, 0x78, 0xff}, "419 896"},
      {"small number", {0x00, 0x00, 0x03, 0xe7}, "000 999"},
      {"exactly one million", {0x00, 0x0f, 0x42, 0x40}, "000 000"},
      {"largest", {0xff, 0xff, 0xff, 0xff}, "967 295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(verification_code(c.hash), c.code);
  }
}

TEST(Handshake, BothEndsAgreeAndNameEachOther) {
  test::ChannelPair pair = test::make_channel_pair();
  ASSERT_TRUE(pair.initiator && pair.responder);
  EXPECT_EQ(pair.initiator->peer_id(), to_hex(pair.responder_key.public_key));
  EXPECT_EQ(pair.responder->peer_id(), to_hex(pair.initiator_key.public_key));
  EXPECT_EQ(pair.initiator->verification_code(), pair.responder->verification_code());
  // Three digits, a space and three digits.
  EXPECT_EQ(pair.initiator->verification_code().size(), 7u);
  EXPECT_TRUE(pair.initiator->initiator());
  EXPECT_FALSE(pair.responder->initiator());
  // One connection has two addresses, so what is local to one end has to be the peer address of
  // the other, in both directions.
  EXPECT_EQ(*local_addr(*pair.initiator), *peer_addr(*pair.responder));
  EXPECT_EQ(*peer_addr(*pair.initiator), *local_addr(*pair.responder));
  EXPECT_TRUE(peer_addr(*pair.initiator)->to_string().starts_with("127.0.0.1:"));
}

TEST(Handshake, FramesCarry32And96And64Bytes) {
  for (NoiseRole raw_role : {NoiseRole::initiator, NoiseRole::responder}) {
    auto sockets = test::make_socket_pair();
    auto key = test::make_key();
    test::RawPeer peer(std::move(sockets.server));
    const NoiseRole channel_role =
        raw_role == NoiseRole::initiator ? NoiseRole::responder : NoiseRole::initiator;
    // Both sides block on each other's messages, so the channel runs on its own thread while this
    // one plays the peer. The lambda holds references to sockets and key, which are declared
    // before the future and so outlive it.
    auto channel = std::async(std::launch::async, [&] {
      return noise_handshake(std::move(sockets.client), key.private_key, channel_role);
    });
    auto read_sizes = peer.handshake(raw_role);
    ASSERT_TRUE(channel.get());
    ASSERT_TRUE(read_sizes);
    // These are the sizes the hand-driven side reads, not those it sends. As responder it reads
    // messages 1 and 3, 32 and 64 bytes; as initiator it reads only message 2, 96 bytes.
    const std::vector<size_t> expected =
        raw_role == NoiseRole::responder ? std::vector<size_t>{32, 64} : std::vector<size_t>{96};
    EXPECT_EQ(*read_sizes, expected);
  }
}

// The channel refuses a payload in any handshake message, whichever side sends it.
TEST(Handshake, NonEmptyPayloadFailsTheHandshake) {
  struct Case {
    const char* scenario;
    NoiseRole raw_role;
    std::vector<std::vector<uint8_t>> payloads;
  };
  const std::vector<uint8_t> one_byte{0x2a};
  // The payloads go in the order in which the raw side sends its messages. An initiator sends
  // messages 1 and 3, so {{}, one_byte} leaves message 1 empty and puts the byte in message 3; a
  // responder sends only message 2.
  const Case cases[] = {
      {"payload in message 1", NoiseRole::initiator, {one_byte}},
      {"payload in message 2", NoiseRole::responder, {one_byte}},
      {"payload in message 3", NoiseRole::initiator, {{}, one_byte}},
      {"payload of 1000 bytes in message 3",
       NoiseRole::initiator,
       {{}, std::vector<uint8_t>(1000, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto sockets = test::make_socket_pair();
    auto key = test::make_key();
    test::RawPeer peer(std::move(sockets.server));
    const NoiseRole channel_role =
        c.raw_role == NoiseRole::initiator ? NoiseRole::responder : NoiseRole::initiator;
    auto channel = std::async(std::launch::async, [&] {
      return noise_handshake(std::move(sockets.client), key.private_key, channel_role);
    });
    (void)peer.handshake(c.raw_role, c.payloads);
    // The raw side's own result is dropped above, because the channel may hang up in the middle of
    // its handshake. What counts is how the channel's side ended.
    auto made = channel.get();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "carga inesperada no handshake");
    // The refusing side closed the socket.
    EXPECT_EQ(read_frame(peer.socket()).error().kind(), ErrorKind::closed);
  }
}

// The prologue is mixed into the handshake hash and is not sent, so a difference shows only when a
// side first has to decrypt something. That is the initiator, on reading message 2; the responder
// has accepted message 1 by then.
TEST(Handshake, DifferentProloguesFailOnBothSides) {
  ChannelOptions other;
  other.prologue = "tovra/1";
  auto sockets = test::make_socket_pair();
  auto initiator_key = test::make_key();
  auto responder_key = test::make_key();
  auto responder = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(sockets.server), responder_key.private_key,
                           NoiseRole::responder, other);
  });
  auto initiator =
      noise_handshake(std::move(sockets.client), initiator_key.private_key, NoiseRole::initiator);
  auto responded = responder.get();
  ASSERT_FALSE(initiator);
  ASSERT_FALSE(responded);
  EXPECT_EQ(initiator.error().message(), "decifragem falhou");
  // The initiator gave up and closed: the responder never gets message 3.
  EXPECT_EQ(responded.error().kind(), ErrorKind::closed);
}

// The 31-byte key is refused before anything goes out: the other end finds the stream closed where
// a first message would have been. No thread is needed, as the call returns without waiting for a
// peer.
TEST(Handshake, KeyOfWrongLengthFailsAndClosesTheSocket) {
  auto sockets = test::make_socket_pair();
  std::vector<uint8_t> short_key(31, 1);
  auto made = noise_handshake(std::move(sockets.client), short_key, NoiseRole::initiator);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "chave privada X25519 deve ter 32 bytes, veio 31");
  EXPECT_EQ(read_frame(sockets.server).error().kind(), ErrorKind::closed);
}

// The client socket stays open in sockets for the whole test, so the responder sees no end of
// stream and only its 50 ms receive time-out can end the wait.
TEST(Handshake, SilentPeerTimesOut) {
  auto sockets = test::make_socket_pair();
  auto key = test::make_key();
  ChannelOptions quick;
  quick.recv_timeout = 50ms;
  auto made =
      noise_handshake(std::move(sockets.server), key.private_key, NoiseRole::responder, quick);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::timed_out);
}

TEST(Handshake, OpeningDeadlineHoldsWhateverThePeerTrickles) {
  // Every byte comes well within the per-read time-out: only the deadline ends the handshake.
  auto sockets = test::make_socket_pair();
  ChannelOptions options;
  options.recv_timeout = 5s;
  // The deadline is far below the 5 s receive time-out, so a handshake that fell back on the
  // time-out would run much longer.
  options.opening_limit = 300ms;
  test::Trickler trickle(std::move(sockets.client));
  auto made = noise_handshake(std::move(sockets.server), test::make_key().private_key,
                              NoiseRole::responder, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::timed_out) << made.error().chain();
  EXPECT_TRUE(trickle.cut_off()) << "the connection was closed with the failed handshake";
}

TEST(Handshake, ConnectChannelDialsAndRefusalIsAnError) {
  // Port 0 lets the system pick a free port, which is why the address to dial is read back from
  // the listener.
  auto listener = TcpListener::bind(SocketAddress::loopback(0));
  ASSERT_TRUE(listener);
  auto address = *listener->local_address();
  auto responder_key = test::make_key();
  // The accepting side needs its own thread, because connect_channel returns only after the
  // handshake and that needs an answer from the responder.
  auto responder = std::async(std::launch::async, [&] {
    auto socket = listener->accept();
    return noise_handshake(std::move(*socket), responder_key.private_key, NoiseRole::responder);
  });
  auto key = test::make_key();
  auto channel = connect_channel(address, key.private_key);
  ASSERT_TRUE(channel) << channel.error().chain();
  ASSERT_TRUE(responder.get());
  EXPECT_EQ((*channel)->peer_id(), to_hex(responder_key.public_key));

  // A port with nobody listening: the connection is refused.
  uint16_t closed_port = 0;
  {
    // The listener is closed at the end of this block, which leaves a port number that was just
    // free and has nobody listening on it.
    auto spare = TcpListener::bind(SocketAddress::loopback(0));
    closed_port = spare->local_address()->port();
  }
  auto refused = connect_channel(SocketAddress::loopback(closed_port), key.private_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::strerror(ECONNREFUSED)) << refused.error().chain();
}

}  // namespace
}  // namespace tovra
