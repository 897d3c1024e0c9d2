/*
 * Pairs a key with a message counter and passes both to ChaChaPoly, so callers never choose a
 * nonce themselves. The counter moves only after a success, which keeps two peers in step as long
 * as messages are opened in the order they were sealed. Until a key is set, both directions just
 * copy.
 */
#include "wire/noise/cipher_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "wire/noise/hash.h"

namespace tovra::noise {

namespace {

// Tested before use, so the increment can never wrap to 0 and reuse a nonce.
constexpr uint64_t RESERVED_NONCE = std::numeric_limits<uint64_t>::max();

}  // namespace

CipherState::~CipherState() { clear(); }

CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_),
      has_key_(other.has_key_),
      nonce_(other.nonce_),
      aead_(std::move(other.aead_)) {
  // Moving a std::array copies it, so the source's key must be wiped explicitly.
  other.clear();
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test, self-assignment would end in clear() and lose the key.
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    aead_ = std::move(other.aead_);
    other.clear();
  }
  return *this;
}

void CipherState::initialize_key(const std::optional<CipherKey>& key) {
  clear();
  if (key) {
    key_ = *key;
    has_key_ = true;
  }
}

void CipherState::clear() {
  wipe(key_);
  has_key_ = false;
  nonce_ = 0;
}

Result<size_t> CipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                            std::span<const uint8_t> plaintext,
                                            std::span<uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) return fail("buffer pequeno demais para cifrar");
    // memmove allows `out` to overlap the input; the empty test avoids passing it null pointers.
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (nonce_ == RESERVED_NONCE) return fail("nonce esgotado");
  auto length = aead_.encrypt(key_, nonce_, ad, plaintext, out);
  if (length) ++nonce_;
  return length;
}

Result<size_t> CipherState::decrypt_with_ad(std::span<const uint8_t> ad,
                                            std::span<const uint8_t> ciphertext,
                                            std::span<uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return fail("buffer pequeno demais para decifrar");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == RESERVED_NONCE) return fail("nonce esgotado");
  auto length = aead_.decrypt(key_, nonce_, ad, ciphertext, out);
  // A message that fails to open leaves the counter alone, so the genuine one can still be opened
  // under the same nonce.
  if (length) ++nonce_;
  return length;
}

}  // namespace tovra::noise
