// The envelope of every media datagram: ChaCha20-Poly1305 (RFC 8439) under a per-session key, with
// the 12-byte nonce [direction, 0, 0, 0, counter as u64 big-endian] and the counter also sent in
// the clear in front of the ciphertext:
//
//   offset 0   8 bytes   counter, big-endian
//   offset 8   n bytes   ciphertext of the n-byte plaintext (its first byte is the packet kind)
//   offset 8+n 16 bytes  Poly1305 tag
//
// The associated data is empty; the counter is authenticated through the nonce. The direction byte
// keeps the two flows of one key apart, so a datagram reflected back to its sender never opens.
//
// A `PacketSealer` belongs to the one thread that sends its flow, a `PacketOpener` and a
// `ReplayWindow` to the one thread that receives it. Sealing and opening work in place on the
// caller's buffer: the data path allocates nothing per datagram.
//
// Receiving is: open (authenticate), then check the replay window, then act. A datagram that fails
// either step is dropped without a trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

struct evp_cipher_ctx_st;

namespace tovra::desk {

inline constexpr size_t SESSION_KEY_LEN = 32;
inline constexpr size_t COUNTER_LEN = 8;
inline constexpr size_t TAG_LEN = 16;
// A datagram is this much longer than its plaintext.
inline constexpr size_t DATAGRAM_OVERHEAD = COUNTER_LEN + TAG_LEN;
// What the receivers read into; every datagram of the program fits.
inline constexpr size_t RECEIVE_BUFFER_LEN = 2048;

using SessionKey = std::array<uint8_t, SESSION_KEY_LEN>;

// The direction byte of each flow.
namespace direction {
inline constexpr uint8_t desk_host_to_viewer = 0;
inline constexpr uint8_t desk_viewer_to_host = 1;
inline constexpr uint8_t audio_sender_to_listener = 0;
inline constexpr uint8_t audio_listener_to_sender = 1;
inline constexpr uint8_t audio_time_echo = 2;
}  // namespace direction

// A new key from the system's random source. Every session draws its own: two sessions never
// share a key, so one session's datagrams never open in another.
[[nodiscard]] Result<SessionKey> fresh_session_key();
// 64 lower-case hexadecimal characters, as the control messages carry the key.
std::string session_key_hex(const SessionKey& key);
// The key back from its text; none unless the text decodes to exactly 32 bytes.
std::optional<SessionKey> parse_session_key(std::string_view hex);

namespace detail {
// One OpenSSL ChaCha20-Poly1305 context bound to one key; only the nonce changes per datagram.
class DatagramCipher {
 public:
  DatagramCipher(const SessionKey& key, uint8_t direction);
  ~DatagramCipher();
  DatagramCipher(DatagramCipher&&) noexcept;
  DatagramCipher& operator=(DatagramCipher&&) noexcept;

  // Encrypts `text` where it lies and writes the tag right after it.
  [[nodiscard]] bool seal(uint64_t counter, std::span<uint8_t> text, uint8_t* tag);
  // Decrypts `text` where it lies; false when the tag does not match (the text is then garbage).
  [[nodiscard]] bool open(uint64_t counter, std::span<uint8_t> text, const uint8_t* tag);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  [[nodiscard]] bool begin(uint64_t counter, int encrypting);

  SessionKey key_;
  uint8_t direction_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  int ctx_mode_ = -1;
};
}  // namespace detail

// Seals one flow. The counter starts at 0 and grows by one per datagram; it is never reused, so a
// retransmission sends the stored datagram again instead of sealing anew.
class PacketSealer {
 public:
  PacketSealer(const SessionKey& key, uint8_t direction) : cipher_(key, direction) {}

  // The counter the next datagram gets.
  uint64_t next_counter() const { return counter_; }

  // Seals in place. `buffer` holds the plaintext at offset COUNTER_LEN, `plaintext_len` bytes
  // long, and has room for the tag after it; on return buffer[0, plaintext_len +
  // DATAGRAM_OVERHEAD) is the datagram. Returns the counter used. Fails ("cifra em memória") only
  // if the cipher itself fails, or when the buffer is too small.
  [[nodiscard]] Result<uint64_t> seal_in_place(std::span<uint8_t> buffer, size_t plaintext_len);

  struct Sealed {
    uint64_t counter;
    std::vector<uint8_t> datagram;
  };
  // Copies `plaintext` into a new datagram and seals it: for the paths that are not hot.
  [[nodiscard]] Result<Sealed> seal(std::span<const uint8_t> plaintext);

 private:
  detail::DatagramCipher cipher_;
  uint64_t counter_ = 0;
};

// Opens the datagrams of one flow, sealed by the peer with `direction`. Keeps no counter: the same
// datagram opens as often as it arrives (the replay window is the next step).
class PacketOpener {
 public:
  PacketOpener(const SessionKey& key, uint8_t direction) : cipher_(key, direction) {}

  struct Opened {
    uint64_t counter;
    // Inside the buffer that was opened; never empty.
    std::span<uint8_t> plaintext;
  };
  // Opens in place: on success the plaintext lies in `datagram` at offset COUNTER_LEN. None for a
  // datagram shorter than the counter, a failed tag (wrong key or direction, any changed bit,
  // truncation) or an empty plaintext; the buffer's content is then undefined.
  [[nodiscard]] std::optional<Opened> open_in_place(std::span<uint8_t> datagram);

 private:
  detail::DatagramCipher cipher_;
};

// Remembers which counters of one flow have been accepted, over the last WINDOW counters below the
// highest: a counter is accepted once. Counters further back than the window are refused, as the
// sender keeps nothing that old to send again. Checked only after a datagram has opened, so that
// forged counters cannot move the window.
class ReplayWindow {
 public:
  static constexpr uint64_t WINDOW = 8192;

  // True, and the counter marked, when it has not been accepted before and is inside the window.
  [[nodiscard]] bool accept(uint64_t counter);

 private:
  static constexpr size_t WORDS = WINDOW / 64;
  std::array<uint64_t, WORDS> bits_{};
  uint64_t highest_ = 0;
  bool started_ = false;
};

}  // namespace tovra::desk
