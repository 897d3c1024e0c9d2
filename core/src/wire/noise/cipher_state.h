// A Noise CipherState (Noise section 5.1): an optional ChaCha20-Poly1305 key and a 64-bit nonce
// counter. Not safe to share: its owner serialises calls (the channel does it under its transport
// lock). The key is wiped when the state is cleared, moved from or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kit/error.h"
#include "wire/noise/chachapoly.h"

namespace tovra::noise {

class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Sets the key (none: messages pass in clear) and the nonce to 0.
  void initialize_key(const std::optional<CipherKey>& key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return nonce_; }

  // With a key: seals `plaintext` into `out` (plaintext.size() + TAG_LEN bytes at least) under the
  // current nonce and advances the nonce. Without a key: copies the plaintext. Returns the length
  // written. The nonce 2^64-1 is reserved and fails.
  [[nodiscard]] Result<size_t> encrypt_with_ad(std::span<const uint8_t> ad,
                                               std::span<const uint8_t> plaintext,
                                               std::span<uint8_t> out);

  // The reverse of encrypt_with_ad. The nonce advances only when the message opens.
  [[nodiscard]] Result<size_t> decrypt_with_ad(std::span<const uint8_t> ad,
                                               std::span<const uint8_t> ciphertext,
                                               std::span<uint8_t> out);

  // Forgets the key.
  void clear();

 private:
  CipherKey key_{};
  bool has_key_ = false;
  uint64_t nonce_ = 0;
  ChaChaPoly aead_;
};

}  // namespace tovra::noise
