// A Noise HandshakeState (Noise section 5.3) for Noise_XX_25519_ChaChaPoly_BLAKE2s and
// Noise_NN_25519_ChaChaPoly_BLAKE2s: a state machine that writes and reads the handshake messages
// in turn, then splits into the two transport cipher states. Any error moves it to the failed
// state, where every call fails; its keys are wiped on failure and on split. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kit/error.h"
#include "wire/noise/cipher_state.h"
#include "wire/noise/handshake_pattern.h"
#include "wire/noise/symmetric_state.h"
#include "wire/noise/x25519.h"

namespace tovra::noise {

// Noise caps every message at 65535 bytes (Noise section 3).
inline constexpr size_t MAX_NOISE_MESSAGE = 65535;

enum class NoiseRole { initiator, responder };

struct HandshakeConfig {
  std::string_view protocol_name;
  NoiseRole role = NoiseRole::initiator;
  std::span<const uint8_t> prologue;
  // The local static private key; required exactly when the pattern sends a static key.
  std::span<const uint8_t> static_private_key;
};

// The transport phase: one cipher state per direction, from this side's point of view.
struct TransportState {
  CipherState send;
  CipherState receive;
};

class HandshakeState {
 public:
  enum class Phase { write_message, read_message, complete, split, failed };

  [[nodiscard]] static Result<HandshakeState> create(const HandshakeConfig& config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  Phase phase() const;

  // Writes the next message, carrying `payload`, into `out`; returns its length. Only in
  // Phase::write_message.
  [[nodiscard]] Result<size_t> write_message(std::span<const uint8_t> payload,
                                             std::span<uint8_t> out);

  // Reads the next message and decrypts its payload into `payload_out`; returns the payload's
  // length. Only in Phase::read_message.
  [[nodiscard]] Result<size_t> read_message(std::span<const uint8_t> message,
                                            std::span<uint8_t> payload_out);

  // The peer's static public key, once a message carried it.
  std::optional<PublicKey> remote_static() const { return remote_static_; }

  // The handshake hash h; both sides hold the same value once the phase is complete.
  const Digest& handshake_hash() const { return symmetric_.handshake_hash(); }

  // The transport cipher states. Only in Phase::complete; ends the handshake and wipes its keys.
  [[nodiscard]] Result<TransportState> split();

 private:
  explicit HandshakeState(SymmetricState symmetric) : symmetric_(std::move(symmetric)) {}

  friend Status use_fixed_ephemeral(HandshakeState& state, std::span<const uint8_t> private_key);

  [[nodiscard]] Status check_turn(Phase wanted) const;
  [[nodiscard]] Status mix_dh(Token token);
  Error fail_with(Error error);
  void wipe_keys();

  HandshakePattern pattern_;
  NoiseRole role_ = NoiseRole::initiator;
  SymmetricState symmetric_;
  std::optional<KeyPair> local_static_;
  std::optional<KeyPair> local_ephemeral_;
  std::optional<KeyPair> fixed_ephemeral_;
  std::optional<PublicKey> remote_static_;
  std::optional<PublicKey> remote_ephemeral_;
  size_t next_message_ = 0;
  bool failed_ = false;
  bool split_ = false;
};

}  // namespace tovra::noise
