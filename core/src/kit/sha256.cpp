/*
 * Computes SHA-256 through an OpenSSL digest context that the object owns from construction to
 * destruction. Data may be fed in several pieces, with the same result as in one; `hex` then ends
 * the calculation, and the `sha256_hex` functions do all this for a single input.
 */
#include "kit/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "kit/hex.h"

namespace tovra {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponível");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(context_, text.data(), text.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalises the context, so `hex` is called once, after the last `update`.
  EVP_DigestFinal_ex(context_, digest, &length);
  return lower_hex(std::span<const uint8_t>(digest, length));
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

std::string sha256_hex(std::string_view text) {
  Sha256 hash;
  hash.update(text);
  return hash.hex();
}

}  // namespace tovra
