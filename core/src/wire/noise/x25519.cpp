/*
 * Makes X25519 key pairs and shared secrets through OpenSSL, keeping keys as raw 32-byte arrays
 * and building OpenSSL key objects only for the length of a call. generate_keypair draws random
 * bytes and hands them to keypair_from_private, which derives the public half. dh combines a pair
 * with a peer's public key.
 */
#include "wire/noise/x25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "wire/noise/hash.h"

namespace tovra::noise {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

KeyPair::~KeyPair() { wipe(private_key); }

Result<KeyPair> generate_keypair() {
  std::array<uint8_t, DH_LEN> secret;
  // Any 32 bytes make a usable private key: X25519 clamps the scalar when it is used.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return fail("gerador aleatório indisponível");
  }
  auto pair = keypair_from_private(secret);
  wipe(secret);
  return pair;
}

Result<KeyPair> keypair_from_private(std::span<const uint8_t> private_key) {
  // The OpenSSL call below is told DH_LEN, not the span's size, so a shorter span would be read
  // past its end.
  if (private_key.size() != DH_LEN) {
    return fail("chave privada X25519 deve ter 32 bytes, veio " +
                std::to_string(private_key.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), DH_LEN));
  KeyPair pair;
  size_t length = DH_LEN;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 ||
      length != DH_LEN) {
    return fail("chave privada X25519 recusada");
  }
  std::copy(private_key.begin(), private_key.end(), pair.private_key.begin());
  return pair;
}

Result<SharedSecret> dh(const KeyPair& local, const PublicKey& remote) {
  Pkey own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.private_key.data(), DH_LEN));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), DH_LEN));
  if (!own || !peer) return fail("troca X25519 falhou");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SharedSecret secret{};
  size_t length = DH_LEN;
  // OpenSSL refuses a result of all zeros, which a public key of small order gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != DH_LEN) {
    wipe(secret);
    return fail("troca X25519 falhou");
  }
  // A plain array that does not wipe itself; mix_dh does so once it has used it.
  return secret;
}

}  // namespace tovra::noise
