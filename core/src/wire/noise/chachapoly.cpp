/*
 * Encrypts and decrypts single messages through OpenSSL's EVP interface. Both directions first
 * check buffer sizes, then call begin(), which creates the context on first use and loads the key
 * and nonce, and then feed associated data, text and tag in the order the AEAD needs. The context
 * carries nothing from one message to the next that begin() does not replace, so the caller
 * supplies key and nonce on each call and must not repeat a nonce under one key.
 */
#include "wire/noise/chachapoly.h"

#include <openssl/evp.h>

#include <climits>

namespace tovra::noise {

namespace {

constexpr size_t NONCE_LEN = 12;

// Fetched once: an implicit fetch on every message would cost a provider lookup each time.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialised once even when threads race here, and kept for the life of the process. A failed
  // fetch is kept too: the null pointer is returned on later calls, and begin() turns it into an
  // error.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

std::array<uint8_t, NONCE_LEN> nonce_bytes(uint64_t nonce) {
  std::array<uint8_t, NONCE_LEN> bytes{};
  // Fills bytes 4 to 11, lowest byte first. A nonce of 0x0102 gives bytes[4] = 0x02 and bytes[5] =
  // 0x01, with the rest zero.
  for (size_t i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return bytes;
}

}  // namespace

void ChaChaPoly::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaChaPoly::ChaChaPoly() = default;
ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

Status ChaChaPoly::begin(const CipherKey& key, uint64_t nonce, int encrypting) {
  if (!ctx_) {
    const EVP_CIPHER* cipher = chacha20_poly1305();
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, encrypting, nullptr) != 1) {
      // Dropped so that a half-initialised context is not taken for a ready one; the next call
      // starts over.
      ctx_.reset();
      return fail("ChaCha20-Poly1305 indisponível");
    }
  }
  auto iv = nonce_bytes(nonce);
  // The null cipher keeps the one already set, so only key, nonce and direction change. Passing
  // the direction again lets one context alternate between sealing and opening.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), iv.data(), encrypting, nullptr) != 1) {
    return fail("ChaCha20-Poly1305 indisponível");
  }
  return {};
}

Result<size_t> ChaChaPoly::encrypt(const CipherKey& key, uint64_t nonce,
                                   std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                   std::span<uint8_t> out) {
  // EVP lengths are int, hence the INT_MAX limits. Five bytes of plaintext need 21 bytes of `out`,
  // and the tag lands in out[5] to out[20].
  if (out.size() < plaintext.size() + TAG_LEN || plaintext.size() > INT_MAX ||
      ad.size() > INT_MAX) {
    return fail("buffer pequeno demais para cifrar");
  }
  if (auto started = begin(key, nonce, 1); !started) return std::unexpected(started.error());
  int length = 0;
  int final_length = 0;
  // A null output pointer marks the input as associated data: authenticated, not written. It has
  // to go in before the plaintext.
  if ((!ad.empty() && EVP_CipherUpdate(ctx_.get(), nullptr, &length, ad.data(),
                                       static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(ctx_.get(), out.data(), &length, plaintext.data(),
                       static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), out.data() + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN,
                          out.data() + plaintext.size()) != 1) {
    return fail("cifragem falhou");
  }
  return plaintext.size() + TAG_LEN;
}

Result<size_t> ChaChaPoly::decrypt(const CipherKey& key, uint64_t nonce,
                                   std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                   std::span<uint8_t> out) {
  if (ciphertext.size() < TAG_LEN) return fail("decifragem falhou");
  const size_t plain_length = ciphertext.size() - TAG_LEN;
  if (out.size() < plain_length || ciphertext.size() > INT_MAX || ad.size() > INT_MAX) {
    return fail("buffer pequeno demais para decifrar");
  }
  if (auto started = begin(key, nonce, 0); !started) return std::unexpected(started.error());
  // The tag is set before the data: OpenSSL checks it in the final step.
  std::array<uint8_t, TAG_LEN> tag;
  // Copied because the control call takes a non-const pointer, while `ciphertext` is read-only.
  std::copy(ciphertext.end() - TAG_LEN, ciphertext.end(), tag.begin());
  int length = 0;
  int final_length = 0;
  // Plaintext reaches `out` before the final step has checked the tag, so a failure can leave
  // unauthenticated bytes there.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag.data()) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(ctx_.get(), nullptr, &length, ad.data(),
                                       static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(ctx_.get(), out.data(), &length, ciphertext.data(),
                       static_cast<int>(plain_length)) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), out.data() + length, &final_length) != 1) {
    return fail("decifragem falhou");
  }
  return plain_length;
}

}  // namespace tovra::noise
