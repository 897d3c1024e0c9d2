// Replays the published Noise vectors for both sides: every handshake message, the handshake hash
// and every transport message must match byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/bytes.h"
#include "wire/noise/fixed_ephemeral.h"
#include "wire/noise/handshake_state.h"

namespace tovra::noise {
namespace {

using test::from_hex;
using test::to_hex;

nlohmann::json load_vectors() {
  std::ifstream file(std::string(TOVRA_TESTDATA_DIR) +
                     "/noise/xx-nn-25519-chachapoly-blake2s.json");
  // A failed EXPECT does not stop the function, so with a missing file the parse below still runs
  // on an unreadable stream and throws, which gtest also reports as a failure.
  EXPECT_TRUE(file.good());
  return nlohmann::json::parse(file)["vectors"];
}

// A member the vector lacks becomes an empty byte string, so make_side can handle vectors without
// static keys through the same path.
std::vector<uint8_t> hex_member(const nlohmann::json& vector, const char* name) {
  return vector.contains(name) ? from_hex(vector[name].get<std::string>()) : std::vector<uint8_t>{};
}

HandshakeState make_side(const nlohmann::json& vector, NoiseRole role) {
  const char* prefix = role == NoiseRole::initiator ? "init_" : "resp_";
  auto prologue = hex_member(vector, (std::string(prefix) + "prologue").c_str());
  auto static_key = hex_member(vector, (std::string(prefix) + "static").c_str());
  auto ephemeral = hex_member(vector, (std::string(prefix) + "ephemeral").c_str());
  const std::string name = vector["protocol_name"];
  auto state = HandshakeState::create({name, role, prologue, static_key});
  EXPECT_TRUE(state.has_value()) << state.error().chain();
  // Noise normally draws a fresh ephemeral key per handshake. Pinning it to the vector's value
  // before any message is written is what makes the ciphertexts reproducible.
  EXPECT_TRUE(use_fixed_ephemeral(*state, ephemeral).has_value());
  // Dereferencing gives an lvalue, so without the move this return would ask for a copy of the
  // state.
  return std::move(*state);
}

TEST(NoiseVectors, EveryMessageAndTheHandshakeHashMatch) {
  const nlohmann::json vectors = load_vectors();
  // Guards against a vacuous pass: with an empty list the loop below would check nothing.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& vector : vectors) {
    const std::string name = vector["protocol_name"];
    SCOPED_TRACE(name);
    HandshakeState initiator = make_side(vector, NoiseRole::initiator);
    HandshakeState responder = make_side(vector, NoiseRole::responder);
    const size_t handshake_messages = pattern_of_protocol(name)->count;

    const auto& messages = vector["messages"];
    // Declared outside both loops because the transport loop carries on from where the handshake
    // stops, in the same messages array.
    size_t index = 0;
    for (; index < handshake_messages; ++index) {
      SCOPED_TRACE("handshake message " + std::to_string(index));
      auto payload = from_hex(messages[index]["payload"].get<std::string>());
      auto expected = messages[index]["ciphertext"].get<std::string>();
      // The sides alternate, with the initiator writing the even messages: 0 initiator, 1
      // responder, 2 initiator.
      HandshakeState& writer = index % 2 == 0 ? initiator : responder;
      HandshakeState& reader = index % 2 == 0 ? responder : initiator;
      // The written length is known only after the call, so the buffer starts at the maximum and
      // is cut to size before it is compared and handed to the reader.
      std::vector<uint8_t> buffer(MAX_NOISE_MESSAGE);
      auto written = writer.write_message(payload, buffer);
      ASSERT_TRUE(written.has_value()) << written.error().chain();
      buffer.resize(*written);
      EXPECT_EQ(to_hex(buffer), expected);
      std::vector<uint8_t> received(1024);
      auto read = reader.read_message(buffer, received);
      ASSERT_TRUE(read.has_value()) << read.error().chain();
      received.resize(*read);
      EXPECT_EQ(received, payload);
    }
    ASSERT_EQ(initiator.phase(), HandshakeState::Phase::complete);
    ASSERT_EQ(responder.phase(), HandshakeState::Phase::complete);
    EXPECT_EQ(to_hex(initiator.handshake_hash()), vector["handshake_hash"]);
    EXPECT_EQ(to_hex(responder.handshake_hash()), vector["handshake_hash"]);
    // The vector stores private keys, so the expected public key is derived from them. The check
    // is crossed: each side must have learned the other's key.
    if (vector.contains("resp_static")) {
      EXPECT_EQ(to_hex(*initiator.remote_static()),
                to_hex(keypair_from_private(hex_member(vector, "resp_static"))->public_key));
      EXPECT_EQ(to_hex(*responder.remote_static()),
                to_hex(keypair_from_private(hex_member(vector, "init_static"))->public_key));
    }

    // The two results mirror each other: what one side's send cipher seals, the other side's
    // receive cipher must open.
    auto initiator_transport = initiator.split();
    auto responder_transport = responder.split();
    ASSERT_TRUE(initiator_transport && responder_transport);
    for (; index < messages.size(); ++index) {
      SCOPED_TRACE("transport message " + std::to_string(index));
      auto payload = from_hex(messages[index]["payload"].get<std::string>());
      // Parity still runs over the whole array: after a three-message handshake, index is 3 and
      // the responder sends first. These are references because Noise ciphers advance a nonce with
      // each message, and a copy would lose that.
      CipherState& sender = index % 2 == 0 ? initiator_transport->send : responder_transport->send;
      CipherState& receiver =
          index % 2 == 0 ? responder_transport->receive : initiator_transport->receive;
      // Sealing adds TAG_LEN bytes, so even an empty payload yields a ciphertext of that length.
      std::vector<uint8_t> sealed(payload.size() + TAG_LEN);
      ASSERT_TRUE(sender.encrypt_with_ad({}, payload, sealed).has_value());
      EXPECT_EQ(to_hex(sealed), messages[index]["ciphertext"]);
      std::vector<uint8_t> opened(payload.size());
      ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed, opened).has_value());
      EXPECT_EQ(opened, payload);
    }
  }
}

}  // namespace
}  // namespace tovra::noise
