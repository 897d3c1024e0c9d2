// Test helpers for the update manifest: an Ed25519 key pair of the test's own, and envelopes signed
// with it. One test thread.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_write.h"
#include "update/base64url.h"

namespace tovra::test {

class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  // The public half as the build carries it: 43 characters of base64url.
  std::string public_text() const {
    std::vector<uint8_t> raw(32);
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    return encode_base64url(raw);
  }

  std::vector<uint8_t> sign(std::string_view message) const {
    std::vector<uint8_t> signature(64);
    size_t size = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), signature.data(), &size,
                   reinterpret_cast<const uint8_t*>(message.data()), message.size());
    return signature;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

inline std::string to_base64url(std::string_view text) {
  return encode_base64url(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline std::string envelope_json(std::string_view dados, std::string_view assinatura) {
  std::string out = "{\"dados\":";
  json::write_string(out, dados);
  out += ",\"assinatura\":";
  json::write_string(out, assinatura);
  out += '}';
  return out;
}

// The envelope of `manifest` (JSON text) signed with `key`.
inline std::string signed_envelope(const SigningKey& key, std::string_view manifest) {
  std::string dados = to_base64url(manifest);
  return envelope_json(dados, encode_base64url(key.sign(dados)));
}

}  // namespace tovra::test
