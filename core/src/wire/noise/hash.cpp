/*
 * Wraps OpenSSL's BLAKE2s for the handshake code: a plain hash, an HMAC over it, and an HKDF built
 * on that HMAC. blake2s and hmac_blake2s share one fetched algorithm and report a missing
 * algorithm or an unexpected digest length as an error. hkdf keeps its intermediate keys on the
 * stack and wipes them before returning.
 */
#include "wire/noise/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace tovra::noise {

namespace {

// Fetched once: the lookup in the provider tables is far dearer than a hash of a few bytes.
const EVP_MD* blake2s_md() {
  // Not freed. A failed fetch leaves null here for the rest of the process, so later hashes keep
  // failing.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<Digest> blake2s(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  const EVP_MD* md = blake2s_md();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Digest out{};
  unsigned int length = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != HASH_LEN) {
    return fail("BLAKE2s indisponível");
  }
  return out;
}

Result<Digest> hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const EVP_MD* md = blake2s_md();
  Digest out{};
  unsigned int length = 0;
  if (md == nullptr ||
      HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &length) == nullptr ||
      length != HASH_LEN) {
    return fail("HMAC-BLAKE2s indisponível");
  }
  return out;
}

Status hkdf(const Digest& chaining_key, std::span<const uint8_t> input_key_material,
            std::span<Digest> outputs) {
  auto temp_key = hmac_blake2s(chaining_key, input_key_material);
  if (!temp_key) return std::unexpected(temp_key.error());
  // output[i] = HMAC(temp_key, output[i-1] || i+1); the first has no predecessor.
  std::array<uint8_t, HASH_LEN + 1> input{};
  size_t input_length = 0;
  Status status;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // First round: the input is the single byte 1. Second round: the 32 bytes of the first output,
    // then 2 at index 32, 33 bytes in all.
    input[input_length] = static_cast<uint8_t>(i + 1);
    auto output = hmac_blake2s(*temp_key, std::span(input.data(), input_length + 1));
    if (!output) {
      // Leaves the loop and not the function, so the wipes below still run.
      status = std::unexpected(output.error());
      break;
    }
    outputs[i] = *output;
    std::copy(output->begin(), output->end(), input.begin());
    input_length = HASH_LEN;
    wipe(*output);
  }
  wipe(*temp_key);
  wipe(input);
  return status;
}

void wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace tovra::noise
