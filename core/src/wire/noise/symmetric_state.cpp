/*
 * Keeps the running state of a handshake: a chaining key that each DH result is folded into, and a
 * hash of the data mixed in so far. mix_key renews the chaining key and the cipher key together.
 * encrypt_and_hash and decrypt_and_hash use the hash as associated data and then extend it, so
 * each ciphertext is bound to what came before. split derives the two transport keys from the
 * final chaining key.
 */
#include "wire/noise/symmetric_state.h"

#include <algorithm>

namespace tovra::noise {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<SymmetricState> SymmetricState::create(std::string_view protocol_name) {
  SymmetricState state;
  // A name that fits the hash is used as it is, zero-padded; a longer one is hashed.
  if (protocol_name.size() <= HASH_LEN) {
    std::copy(protocol_name.begin(), protocol_name.end(), state.hash_.begin());
  } else {
    // Both names that pattern_of_protocol accepts have 33 characters, one more than HASH_LEN, so
    // they take this path.
    auto hashed = blake2s(bytes_of(protocol_name));
    if (!hashed) return std::unexpected(hashed.error());
    state.hash_ = *hashed;
  }
  state.chaining_key_ = state.hash_;
  state.cipher_.initialize_key(std::nullopt);
  return state;
}

SymmetricState::~SymmetricState() { clear(); }

SymmetricState::SymmetricState(SymmetricState&& other) noexcept
    : chaining_key_(other.chaining_key_), hash_(other.hash_), cipher_(std::move(other.cipher_)) {
  // The arrays were copied, not moved, so the source still holds the chaining key until it is
  // wiped.
  other.clear();
}

SymmetricState& SymmetricState::operator=(SymmetricState&& other) noexcept {
  // Without this test a self-move would wipe its own keys.
  if (this != &other) {
    chaining_key_ = other.chaining_key_;
    hash_ = other.hash_;
    cipher_ = std::move(other.cipher_);
    other.clear();
  }
  return *this;
}

// Leaves hash_ in place: HandshakeState::handshake_hash() still reads it after split has wiped the
// keys.
void SymmetricState::clear() {
  wipe(chaining_key_);
  cipher_.clear();
}

Status SymmetricState::mix_key(std::span<const uint8_t> input_key_material) {
  std::array<Digest, 2> outputs{};
  if (auto derived = hkdf(chaining_key_, input_key_material, outputs); !derived) {
    return derived;
  }
  chaining_key_ = outputs[0];
  // HASHLEN is 32 for BLAKE2s, so the cipher key is the whole second output.
  cipher_.initialize_key(outputs[1]);
  for (auto& output : outputs) wipe(output);
  return {};
}

Status SymmetricState::mix_hash(std::span<const uint8_t> data) {
  auto mixed = blake2s(hash_, data);
  if (!mixed) return std::unexpected(mixed.error());
  hash_ = *mixed;
  return {};
}

Result<size_t> SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext,
                                                std::span<uint8_t> out) {
  auto length = cipher_.encrypt_with_ad(hash_, plaintext, out);
  if (!length) return length;
  if (auto mixed = mix_hash(out.first(*length)); !mixed) return std::unexpected(mixed.error());
  return length;
}

Result<size_t> SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext,
                                                std::span<uint8_t> out) {
  auto length = cipher_.decrypt_with_ad(hash_, ciphertext, out);
  if (!length) return length;
  // Hashes the ciphertext, as the sender did, and reads it after out was written, which is why the
  // two must not overlap.
  if (auto mixed = mix_hash(ciphertext); !mixed) return std::unexpected(mixed.error());
  return length;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() {
  std::array<Digest, 2> outputs{};
  if (auto derived = hkdf(chaining_key_, {}, outputs); !derived) {
    return std::unexpected(derived.error());
  }
  std::pair<CipherState, CipherState> pair;
  pair.first.initialize_key(outputs[0]);
  pair.second.initialize_key(outputs[1]);
  for (auto& output : outputs) wipe(output);
  return pair;
}

}  // namespace tovra::noise
