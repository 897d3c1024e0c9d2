// X25519 key pairs and Diffie-Hellman as the Noise framework's "25519" (Noise section 12.1,
// RFC 7748), over OpenSSL. Values and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/error.h"

namespace tovra::noise {

inline constexpr size_t DH_LEN = 32;

using PublicKey = std::array<uint8_t, DH_LEN>;
using SharedSecret = std::array<uint8_t, DH_LEN>;

// A private key and its public key. The private key is wiped when the pair is destroyed.
struct KeyPair {
  std::array<uint8_t, DH_LEN> private_key{};
  PublicKey public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A fresh key pair from the system's random source.
[[nodiscard]] Result<KeyPair> generate_keypair();

// The pair of a given private key; anything but 32 bytes fails.
[[nodiscard]] Result<KeyPair> keypair_from_private(std::span<const uint8_t> private_key);

// DH(local private, remote public). A remote key of small order (an all-zero result) fails.
[[nodiscard]] Result<SharedSecret> dh(const KeyPair& local, const PublicKey& remote);

}  // namespace tovra::noise
