// ChaCha20-Poly1305 as the Noise framework uses it (Noise section 12.3, RFC 8439): a 96-bit nonce
// of four zero bytes followed by the 64-bit counter in little-endian order, a 16-byte tag after the
// ciphertext. One instance keeps one OpenSSL context, reused for every message: one thread at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kit/error.h"

struct evp_cipher_ctx_st;

namespace tovra::noise {

inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t TAG_LEN = 16;

using CipherKey = std::array<uint8_t, KEY_LEN>;

class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;

  // Seals `plaintext` into `out` (at least plaintext.size() + TAG_LEN bytes); returns the
  // ciphertext's length. `out` may not overlap `plaintext` except at the same address.
  [[nodiscard]] Result<size_t> encrypt(const CipherKey& key, uint64_t nonce,
                                       std::span<const uint8_t> ad,
                                       std::span<const uint8_t> plaintext, std::span<uint8_t> out);

  // Opens `ciphertext` into `out` (at least ciphertext.size() - TAG_LEN bytes); returns the
  // plaintext's length. A ciphertext shorter than the tag or with a wrong tag fails, and `out` then
  // holds nothing that may be used.
  [[nodiscard]] Result<size_t> decrypt(const CipherKey& key, uint64_t nonce,
                                       std::span<const uint8_t> ad,
                                       std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  [[nodiscard]] Status begin(const CipherKey& key, uint64_t nonce, int encrypting);

  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  // Made on first use, so that construction cannot fail.
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace tovra::noise
