// A Noise SymmetricState (Noise section 5.2): the chaining key, the handshake hash and the
// CipherState of a handshake in progress. Used only by HandshakeState; not safe to share. The
// chaining key and the cipher key are wiped when the state is destroyed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "wire/noise/cipher_state.h"
#include "wire/noise/hash.h"

namespace tovra::noise {

class SymmetricState {
 public:
  // InitializeSymmetric(protocol_name).
  [[nodiscard]] static Result<SymmetricState> create(std::string_view protocol_name);

  ~SymmetricState();
  SymmetricState(SymmetricState&&) noexcept;
  SymmetricState& operator=(SymmetricState&&) noexcept;

  [[nodiscard]] Status mix_key(std::span<const uint8_t> input_key_material);
  [[nodiscard]] Status mix_hash(std::span<const uint8_t> data);

  // Encrypts (or copies, before the first key) into `out` and mixes the result into the hash.
  [[nodiscard]] Result<size_t> encrypt_and_hash(std::span<const uint8_t> plaintext,
                                                std::span<uint8_t> out);
  // Decrypts into `out`, then mixes the ciphertext into the hash. `out` must not overlap
  // `ciphertext`.
  [[nodiscard]] Result<size_t> decrypt_and_hash(std::span<const uint8_t> ciphertext,
                                                std::span<uint8_t> out);

  // The two transport cipher states: first for initiator to responder, second for the reverse.
  [[nodiscard]] Result<std::pair<CipherState, CipherState>> split();

  bool has_key() const { return cipher_.has_key(); }
  const Digest& handshake_hash() const { return hash_; }

  // Wipes every secret; the state is unusable afterwards.
  void clear();

 private:
  SymmetricState() = default;

  Digest chaining_key_{};
  Digest hash_{};
  CipherState cipher_;
};

}  // namespace tovra::noise
