// Test ends for the secure channel: a connected loopback socket pair, a pair of channels that
// completed the handshake, and a raw peer that runs the handshake by hand with the Noise core so
// that a test can put any frame or fragment on the stream.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

#include "wire/channel.h"
#include "wire/noise/handshake_state.h"
#include "wire/noise/x25519.h"

namespace tovra::test {

struct SocketPair {
  TcpSocket client;
  TcpSocket server;
};

inline SocketPair make_socket_pair() {
  auto listener = TcpListener::bind(SocketAddress::loopback(0));
  EXPECT_TRUE(listener.has_value());
  auto address = listener->local_address();
  auto client = TcpSocket::connect(*address, std::chrono::seconds(3));
  EXPECT_TRUE(client.has_value());
  auto server = listener->accept();
  EXPECT_TRUE(server.has_value());
  return {std::move(*client), std::move(*server)};
}

inline noise::KeyPair make_key() { return *noise::generate_keypair(); }

struct ChannelPair {
  noise::KeyPair initiator_key = make_key();
  noise::KeyPair responder_key = make_key();
  std::shared_ptr<SecureChannel> initiator;
  std::shared_ptr<SecureChannel> responder;
};

// Both ends of one handshake over loopback, run on two threads.
inline ChannelPair make_channel_pair(const ChannelOptions& initiator_options = {},
                                     const ChannelOptions& responder_options = {}) {
  ChannelPair pair;
  SocketPair sockets = make_socket_pair();
  auto responder = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(sockets.server), pair.responder_key.private_key,
                           NoiseRole::responder, responder_options);
  });
  auto initiator = noise_handshake(std::move(sockets.client), pair.initiator_key.private_key,
                                   NoiseRole::initiator, initiator_options);
  auto responded = responder.get();
  EXPECT_TRUE(initiator.has_value()) << initiator.error().chain();
  EXPECT_TRUE(responded.has_value()) << responded.error().chain();
  pair.initiator = *initiator;
  pair.responder = *responded;
  return pair;
}

// One end of a connection driven by hand.
class RawPeer {
 public:
  explicit RawPeer(TcpSocket socket) : socket_(std::move(socket)) {}

  // Runs the handshake in `role`, with `payloads[i]` in the i-th message this side writes. Returns
  // the sizes of the frames it read, or the first error.
  Result<std::vector<size_t>> handshake(NoiseRole role,
                                        std::vector<std::vector<uint8_t>> payloads = {},
                                        std::string_view prologue = NOISE_PROLOGUE) {
    key_ = make_key();
    std::vector<uint8_t> prologue_bytes(prologue.begin(), prologue.end());
    auto state =
        noise::HandshakeState::create({NOISE_PROTOCOL, role, prologue_bytes, key_.private_key});
    if (!state) return std::unexpected(state.error());
    std::vector<size_t> read_sizes;
    size_t written = 0;
    using Phase = noise::HandshakeState::Phase;
    while (state->phase() == Phase::write_message || state->phase() == Phase::read_message) {
      if (state->phase() == Phase::write_message) {
        std::vector<uint8_t> payload =
            written < payloads.size() ? payloads[written] : std::vector<uint8_t>{};
        ++written;
        std::vector<uint8_t> message(noise::MAX_NOISE_MESSAGE);
        auto length = state->write_message(payload, message);
        if (!length) return std::unexpected(length.error());
        message.resize(*length);
        if (auto sent = write_frame(socket_, message); !sent) return std::unexpected(sent.error());
      } else {
        auto frame = read_frame(socket_);
        if (!frame) return std::unexpected(frame.error());
        read_sizes.push_back(frame->size());
        std::vector<uint8_t> payload(noise::MAX_NOISE_MESSAGE);
        auto length = state->read_message(*frame, payload);
        if (!length) return std::unexpected(length.error());
      }
    }
    remote_static_ = *state->remote_static();
    auto transport = state->split();
    if (!transport) return std::unexpected(transport.error());
    transport_ = std::move(*transport);
    return read_sizes;
  }

  // Encrypts [kind][more][piece] and writes it as one frame.
  Status send_fragment(uint8_t kind, uint8_t more, std::span<const uint8_t> piece) {
    std::vector<uint8_t> plain{kind, more};
    plain.insert(plain.end(), piece.begin(), piece.end());
    return send_sealed(plain);
  }

  // Encrypts any plaintext, however short, and writes it as one frame.
  Status send_sealed(std::span<const uint8_t> plain) {
    std::vector<uint8_t> sealed(plain.size() + noise::TAG_LEN);
    auto length = transport_.send.encrypt_with_ad({}, plain, sealed);
    if (!length) return std::unexpected(length.error());
    return write_frame(socket_, sealed);
  }

  // The bytes of the frame that carries [kind][more][piece], length first, without writing them:
  // a test writes them in parts through socket().
  Result<std::vector<uint8_t>> seal_frame(uint8_t kind, uint8_t more,
                                          std::span<const uint8_t> piece) {
    std::vector<uint8_t> plain{kind, more};
    plain.insert(plain.end(), piece.begin(), piece.end());
    std::vector<uint8_t> frame(FRAME_HEADER + plain.size() + noise::TAG_LEN);
    auto length =
        transport_.send.encrypt_with_ad({}, plain, std::span(frame).subspan(FRAME_HEADER));
    if (!length) return std::unexpected(length.error());
    frame[0] = static_cast<uint8_t>(*length >> 8);
    frame[1] = static_cast<uint8_t>(*length);
    return frame;
  }

  // Reads one frame and opens it: a fragment's plaintext.
  Result<std::vector<uint8_t>> recv_fragment() {
    auto frame = read_frame(socket_);
    if (!frame) return std::unexpected(frame.error());
    std::vector<uint8_t> plain(frame->size());
    auto length = transport_.receive.decrypt_with_ad({}, *frame, plain);
    if (!length) return std::unexpected(length.error());
    plain.resize(*length);
    return plain;
  }

  TcpSocket& socket() { return socket_; }
  const noise::KeyPair& key() const { return key_; }
  const noise::PublicKey& remote_static() const { return remote_static_; }

 private:
  TcpSocket socket_;
  noise::KeyPair key_;
  noise::PublicKey remote_static_{};
  noise::TransportState transport_;
};

// A channel on one end, a raw peer on the other, after a handshake with empty payloads.
struct RawPair {
  std::shared_ptr<SecureChannel> channel;
  std::unique_ptr<RawPeer> peer;
};

inline RawPair make_raw_pair(const ChannelOptions& options = {}) {
  SocketPair sockets = make_socket_pair();
  auto peer = std::make_unique<RawPeer>(std::move(sockets.server));
  auto key = make_key();
  auto channel = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(sockets.client), key.private_key, NoiseRole::initiator,
                           options);
  });
  auto raw = peer->handshake(NoiseRole::responder);
  EXPECT_TRUE(raw.has_value()) << raw.error().chain();
  auto made = channel.get();
  EXPECT_TRUE(made.has_value()) << made.error().chain();
  return {*made, std::move(peer)};
}

}  // namespace tovra::test
