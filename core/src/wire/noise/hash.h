// BLAKE2s-256 as the Noise framework uses it: HASH, HMAC-HASH and HKDF (Noise sections 4.3 and
// 5.2). Stateless functions over OpenSSL; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/error.h"

namespace tovra::noise {

inline constexpr size_t HASH_LEN = 32;

using Digest = std::array<uint8_t, HASH_LEN>;

// HASH(first || second).
[[nodiscard]] Result<Digest> blake2s(std::span<const uint8_t> first,
                                     std::span<const uint8_t> second = {});

// HMAC-BLAKE2s(key, data) (RFC 2104 with the 64-byte BLAKE2s block).
[[nodiscard]] Result<Digest> hmac_blake2s(std::span<const uint8_t> key,
                                          std::span<const uint8_t> data);

// HKDF(chaining_key, input_key_material) with as many outputs as `outputs` holds (2 or 3), each
// output feeding the next as the Noise framework defines it.
[[nodiscard]] Status hkdf(const Digest& chaining_key, std::span<const uint8_t> input_key_material,
                          std::span<Digest> outputs);

// Overwrites secret bytes in a way the compiler may not drop.
void wipe(std::span<uint8_t> secret);

}  // namespace tovra::noise
