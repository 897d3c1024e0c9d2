// The Noise state machine around the vectors: turns, the failed state, tampered messages and the
// transport nonces.
#include <gtest/gtest.h>

#include "support/bytes.h"
#include "wire/noise/handshake_state.h"

namespace tovra::noise {
namespace {

constexpr std::string_view XX = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
using Phase = HandshakeState::Phase;

// 32 bytes is the length create accepts for a private key, so in RefusesBadSetUp the protocol name
// is the only thing left to refuse.
std::vector<uint8_t> fresh_key() { return std::vector<uint8_t>(32, 0); }

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// The prologue is hashed into both sides' transcripts without being sent, so the handshake
// completes only when both strings match. The equal defaults give a working pair, and a test
// passes two different strings to force a mismatch.
Pair make_pair(std::string_view initiator_prologue = "p",
               std::string_view responder_prologue = "p") {
  auto i_key = generate_keypair();
  auto r_key = generate_keypair();
  auto i_prologue = test::bytes_of(initiator_prologue);
  auto r_prologue = test::bytes_of(responder_prologue);
  auto initiator =
      HandshakeState::create({XX, NoiseRole::initiator, i_prologue, i_key->private_key});
  auto responder =
      HandshakeState::create({XX, NoiseRole::responder, r_prologue, r_key->private_key});
  return {std::move(*initiator), std::move(*responder)};
}

// Moves one message from writer to reader, optionally flipping one byte on the way; returns the
// reader's result.
Result<size_t> pass(HandshakeState& writer, HandshakeState& reader, int flip_at = -1) {
  std::vector<uint8_t> message(1024);
  auto written = writer.write_message({}, message);
  EXPECT_TRUE(written.has_value());
  // Cut to the written length: the reader takes the message's end from its size, so leftover
  // buffer bytes would count as payload or break the tag.
  message.resize(*written);
  // The default -1 leaves the message intact; any other value must be below the written length.
  if (flip_at >= 0) message[static_cast<size_t>(flip_at)] ^= 0x01;
  std::vector<uint8_t> payload(1024);
  return reader.read_message(message, payload);
}

TEST(HandshakeState, TurnsAlternateAndEndInSplit) {
  Pair pair = make_pair();
  EXPECT_EQ(pair.initiator.phase(), Phase::write_message);
  EXPECT_EQ(pair.responder.phase(), Phase::read_message);
  ASSERT_TRUE(pass(pair.initiator, pair.responder));
  EXPECT_EQ(pair.initiator.phase(), Phase::read_message);
  ASSERT_TRUE(pass(pair.responder, pair.initiator));
  ASSERT_TRUE(pass(pair.initiator, pair.responder));
  EXPECT_EQ(pair.initiator.phase(), Phase::complete);
  EXPECT_EQ(pair.initiator.handshake_hash(), pair.responder.handshake_hash());
  // The hashes are compared before this call because split ends the handshake: it succeeds once,
  // from complete, and a second call is refused.
  ASSERT_TRUE(pair.initiator.split());
  EXPECT_EQ(pair.initiator.phase(), Phase::split);
  EXPECT_FALSE(pair.initiator.split());
}

TEST(HandshakeState, CallOutOfTurnFailsTheHandshake) {
  Pair pair = make_pair();
  std::vector<uint8_t> buffer(1024);
  // The initiator starts in write_message, so this read is refused for its turn, whatever the
  // buffer holds.
  auto read = pair.initiator.read_message(buffer, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "handshake Noise fora de ordem");
  EXPECT_EQ(pair.initiator.phase(), Phase::failed);
  // Writing was the initiator's proper first move, yet it is now refused with the other error:
  // failed is final, and a correct call does not bring the handshake back.
  auto write = pair.initiator.write_message({}, buffer);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "handshake Noise já falhou");
  // The responder has not failed; it is still waiting for message 1, and split needs a complete
  // handshake.
  EXPECT_FALSE(pair.responder.split());
}

TEST(HandshakeState, OneFlippedByteFailsTheReader) {
  struct Case {
    const char* scenario;
    int message;  // 1, 2 or 3
    // Zero-based offset into the message. With empty payloads, message 2 is 96 bytes: ephemeral
    // key 0-31, encrypted static key with its tag 32-79, payload tag 80-95. Message 3 is 64 bytes:
    // static key with its tag 0-47, payload tag 48-63.
    int flip_at;
    int fails_at;  // the message whose read fails
  };
  // Message 1 travels in clear: a changed ephemeral key shows only when message 2 arrives.
  const Case cases[] = {
      {"ephemeral key of message 1", 1, 0, 2},         {"ephemeral key of message 2", 2, 5, 2},
      {"encrypted static key of message 2", 2, 40, 2}, {"payload tag of message 2", 2, 95, 2},
      {"encrypted static key of message 3", 3, 10, 3}, {"payload tag of message 3", 3, 63, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case needs its own pair, since the previous one ended with a failed reader.
    Pair pair = make_pair();
    HandshakeState* sides[] = {&pair.initiator, &pair.responder};
    for (int m = 1; m <= c.fails_at; ++m) {
      // Odd messages go from initiator to responder and even ones back: m = 2 gives sides[1] as
      // writer and sides[0] as reader.
      HandshakeState& writer = *sides[(m - 1) % 2];
      HandshakeState& reader = *sides[m % 2];
      auto read = pass(writer, reader, m == c.message ? c.flip_at : -1);
      // Reads before fails_at must succeed, including that of the altered message 1, whose damage
      // surfaces one message later.
      if (m < c.fails_at) {
        ASSERT_TRUE(read.has_value());
        continue;
      }
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), "decifragem falhou");
      EXPECT_EQ(reader.phase(), Phase::failed);
    }
  }
}

TEST(HandshakeState, DifferentProloguesFailAtTheFirstTag) {
  Pair pair = make_pair("tovra/0", "tovra/1");
  // Message 1 carries nothing encrypted, so the differing prologues go unnoticed here. The first
  // tag is on the static key in message 2, and it covers the transcript hash.
  ASSERT_TRUE(pass(pair.initiator, pair.responder));
  auto read = pass(pair.responder, pair.initiator);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "decifragem falhou");
}

TEST(HandshakeState, RefusesBadSetUp) {
  std::vector<uint8_t> short_key(31, 7);
  auto bad_key = HandshakeState::create({XX, NoiseRole::initiator, {}, short_key});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "chave privada X25519 deve ter 32 bytes, veio 31");
  auto key = fresh_key();
  auto bad_name =
      HandshakeState::create({"Noise_XX_25519_AESGCM_SHA256", NoiseRole::initiator, {}, key});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(),
            "protocolo Noise não suportado: Noise_XX_25519_AESGCM_SHA256");
}

TEST(HandshakeState, TruncatedAndOversizedMessagesFail) {
  Pair pair = make_pair();
  std::vector<uint8_t> payload(1024);
  // One byte short of the 32-byte ephemeral key that opens message 1.
  std::vector<uint8_t> short_message(31, 1);
  auto read = pair.responder.read_message(short_message, payload);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "mensagem Noise curta demais");

  Pair other = make_pair();
  // Message 1 becomes 32 + 2000 = 2032 bytes, which fits the 4096-byte output but not the reader's
  // 1024-byte payload buffer.
  std::vector<uint8_t> big_payload(2000, 1);
  std::vector<uint8_t> out(4096);
  auto written = other.initiator.write_message(big_payload, out);
  ASSERT_TRUE(written);
  out.resize(*written);
  auto refused = other.responder.read_message(out, payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "carga do handshake Noise não cabe no buffer");
  std::vector<uint8_t> tiny(16);
  // A new initiator is needed because the previous one has already written message 1, and a second
  // write would fail for its turn instead of its size.
  Pair third = make_pair();
  auto too_big = third.initiator.write_message(big_payload, tiny);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "mensagem Noise grande demais");
}

TEST(CipherState, NonceAdvancesOnlyWhenAMessageOpens) {
  Pair pair = make_pair();
  ASSERT_TRUE(pass(pair.initiator, pair.responder));
  ASSERT_TRUE(pass(pair.responder, pair.initiator));
  ASSERT_TRUE(pass(pair.initiator, pair.responder));
  // Each side splits for itself, and the keys cross over: what the initiator's send seals, the
  // responder's receive opens.
  auto sender = pair.initiator.split();
  auto receiver = pair.responder.split();
  auto text = test::bytes_of("olá");
  std::vector<uint8_t> sealed(text.size() + TAG_LEN);
  ASSERT_TRUE(sender->send.encrypt_with_ad({}, text, sealed));
  EXPECT_EQ(sender->send.nonce(), 1u);
  std::vector<uint8_t> opened(text.size());
  auto tampered = sealed;
  // The last byte belongs to the tag, so the ciphertext itself is intact and only authentication
  // can reject it.
  tampered.back() ^= 0x80;
  EXPECT_FALSE(receiver->receive.decrypt_with_ad({}, tampered, opened));
  // Had the failed attempt used up nonce 0, the genuine message sealed under it could no longer be
  // opened, and the two ends would stay out of step.
  EXPECT_EQ(receiver->receive.nonce(), 0u);
  ASSERT_TRUE(receiver->receive.decrypt_with_ad({}, sealed, opened));
  EXPECT_EQ(opened, text);
  EXPECT_EQ(receiver->receive.nonce(), 1u);
  // A replayed message no longer opens: the nonce moved on.
  EXPECT_FALSE(receiver->receive.decrypt_with_ad({}, sealed, opened));
}

}  // namespace
}  // namespace tovra::noise
