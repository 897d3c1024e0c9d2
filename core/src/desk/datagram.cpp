/*
 * Seals and opens datagrams in place and refuses repeated counters. The sealer takes the next
 * counter, writes it in front and has the cipher encrypt what follows; the opener reads the
 * counter back and has the cipher check and decrypt. Both directions go through one setup step
 * that builds the nonce and loads the key when needed. The replay window works apart from the
 * cipher, as a ring of bits indexed by counter.
 */
#include "desk/datagram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kit/hex.h"

namespace tovra::desk {

namespace {

constexpr size_t NONCE_LEN = 12;
constexpr char SEAL_FAILED[] = "cifra em memória";

// Fetched once: an implicit fetch per datagram would cost a provider lookup each time.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// Fills from the last byte backwards, lowest bits first: 258 ends in the bytes 1, 2 with six zeros
// before them.
void put_u64_be(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t get_u64_be(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

Result<SessionKey> fresh_session_key() {
  SessionKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("sem números aleatórios para a chave da sessão");
  }
  return key;
}

std::string session_key_hex(const SessionKey& key) { return lower_hex(key); }

std::optional<SessionKey> parse_session_key(std::string_view hex) {
  SessionKey key;
  if (!parse_hex(hex, key)) return std::nullopt;
  return key;
}

namespace detail {

void DatagramCipher::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

DatagramCipher::DatagramCipher(const SessionKey& key, uint8_t direction)
    : key_(key), direction_(direction) {}

// OPENSSL_cleanse is used because a plain fill of memory about to die may be optimised away.
DatagramCipher::~DatagramCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }
// Moving an array copies it, so the source still holds the key until its own destructor wipes it.
DatagramCipher::DatagramCipher(DatagramCipher&&) noexcept = default;
DatagramCipher& DatagramCipher::operator=(DatagramCipher&&) noexcept = default;

// Prepares the context for one datagram. Direction 1 and counter 258 give the nonce 1, 0, 0, 0,
// then 0, 0, 0, 0, 0, 0, 1, 2.
bool DatagramCipher::begin(uint64_t counter, int encrypting) {
  std::array<uint8_t, NONCE_LEN> nonce{};
  nonce[0] = direction_;
  put_u64_be(nonce.data() + 4, counter);
  if (!ctx_) {
    const EVP_CIPHER* cipher = chacha20_poly1305();
    if (cipher == nullptr) return false;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, encrypting, nullptr) != 1) {
      ctx_.reset();
      return false;
    }
    // A new context holds no key, so the mode is set to one that matches neither direction and the
    // key gets loaded below. This also covers a moved-from cipher, which lost its context but kept
    // its old mode.
    ctx_mode_ = -1;
  }
  // The key is loaded once per mode; after that only the nonce changes.
  const uint8_t* key = ctx_mode_ == encrypting ? nullptr : key_.data();
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key, nonce.data(), encrypting, nullptr) != 1) {
    // After a failure the context's contents are uncertain; the next call loads the key again.
    ctx_mode_ = -1;
    return false;
  }
  ctx_mode_ = encrypting;
  return true;
}

bool DatagramCipher::seal(uint64_t counter, std::span<uint8_t> text, uint8_t* tag) {
  if (!begin(counter, 1)) return false;
  int length = 0;
  int final_length = 0;
  // Input and output are the same buffer, as the cipher keeps the length. The tag can be read only
  // after the final step.
  return EVP_CipherUpdate(ctx_.get(), text.data(), &length, text.data(),
                          static_cast<int>(text.size())) == 1 &&
         EVP_CipherFinal_ex(ctx_.get(), text.data() + length, &final_length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, TAG_LEN, tag) == 1;
}

bool DatagramCipher::open(uint64_t counter, std::span<uint8_t> text, const uint8_t* tag) {
  if (!begin(counter, 0)) return false;
  int length = 0;
  int final_length = 0;
  // The expected tag must be set before the final step, which compares it. By then the update has
  // already overwritten the text, so a false result means the bytes must not be used. The cast
  // only satisfies the signature: setting a tag reads it.
  return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, TAG_LEN,
                             const_cast<uint8_t*>(tag)) == 1 &&
         EVP_CipherUpdate(ctx_.get(), text.data(), &length, text.data(),
                          static_cast<int>(text.size())) == 1 &&
         EVP_CipherFinal_ex(ctx_.get(), text.data() + length, &final_length) == 1;
}

}  // namespace detail

Result<uint64_t> PacketSealer::seal_in_place(std::span<uint8_t> buffer, size_t plaintext_len) {
  // Checked before a counter is taken, so a refused call uses none up. The second test also
  // catches a length so large that the sum wraps round, and keeps the later cast to int in range.
  if (buffer.size() < plaintext_len + DATAGRAM_OVERHEAD || plaintext_len > RECEIVE_BUFFER_LEN) {
    return fail(SEAL_FAILED);
  }
  // Spent even if the cipher then fails: a second use of one nonce under the same key would break
  // the encryption.
  const uint64_t counter = counter_++;
  put_u64_be(buffer.data(), counter);
  if (!cipher_.seal(counter, buffer.subspan(COUNTER_LEN, plaintext_len),
                    buffer.data() + COUNTER_LEN + plaintext_len)) {
    return fail(SEAL_FAILED);
  }
  return counter;
}

Result<PacketSealer::Sealed> PacketSealer::seal(std::span<const uint8_t> plaintext) {
  // A 100-byte plaintext makes a 124-byte datagram: 8 for the counter, 100 of text, 16 for the
  // tag.
  Sealed sealed{0, std::vector<uint8_t>(plaintext.size() + DATAGRAM_OVERHEAD)};
  std::copy(plaintext.begin(), plaintext.end(), sealed.datagram.begin() + COUNTER_LEN);
  auto counter = seal_in_place(sealed.datagram, plaintext.size());
  if (!counter) return std::unexpected(counter.error());
  sealed.counter = *counter;
  return sealed;
}

std::optional<PacketOpener::Opened> PacketOpener::open_in_place(std::span<uint8_t> datagram) {
  // Keeps the subtraction below from wrapping. A 30-byte datagram leaves 6 bytes of text at offset
  // 8 and the tag at offset 14.
  if (datagram.size() < DATAGRAM_OVERHEAD) return std::nullopt;
  const size_t plaintext_len = datagram.size() - DATAGRAM_OVERHEAD;
  if (plaintext_len == 0) {
    // An authentic empty plaintext is dropped all the same; no need to check its tag.
    return std::nullopt;
  }
  const uint64_t counter = get_u64_be(datagram.data());
  auto text = datagram.subspan(COUNTER_LEN, plaintext_len);
  if (!cipher_.open(counter, text, datagram.data() + COUNTER_LEN + plaintext_len)) {
    return std::nullopt;
  }
  return Opened{counter, text};
}

// Counter c has bit c % 64 of word (c / 64) % 128, so counters 8192 apart, such as 5 and 8197,
// share a bit. Moving the highest counter forward must therefore clear the bits it passes over.
bool ReplayWindow::accept(uint64_t counter) {
  auto bit = [](uint64_t c) { return uint64_t{1} << (c % 64); };
  auto word = [](uint64_t c) { return (c / 64) % WORDS; };
  if (!started_ || counter > highest_) {
    const uint64_t from = started_ ? highest_ + 1 : counter;
    // A jump past the whole ring makes every bit stale. Otherwise just the new range is cleared:
    // from highest 10 to 13, the bits of 11, 12 and 13, so that 11 and 12 can still arrive late.
    if (!started_ || counter - from >= WINDOW) {
      bits_.fill(0);
    } else {
      for (uint64_t c = from; c <= counter; ++c) bits_[word(c)] &= ~bit(c);
    }
    started_ = true;
    highest_ = counter;
    bits_[word(counter)] |= bit(counter);
    return true;
  }
  // With highest 10000, counter 1809 is 8191 behind and still judged by its bit; 1808 is 8192
  // behind and refused.
  if (highest_ - counter >= WINDOW) return false;
  uint64_t& slot = bits_[word(counter)];
  if ((slot & bit(counter)) != 0) return false;
  slot |= bit(counter);
  return true;
}

}  // namespace tovra::desk
