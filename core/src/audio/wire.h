// The audio datagrams: the plaintexts of one audio session, told apart by their first byte (all
// integers big-endian), inside the encrypted envelope of desk/datagram.h:
//
//   1 AudioFrame  sender → listener, direction 0   seq u32, ts u64, then the Opus packet (≥ 13)
//   2 TimeProbe   listener → sender, direction 1   t u64                                  (≥ 9)
//   3 TimeEcho    sender → listener, direction 2   t u64, t_peer u64                      (≥ 17)
//   4 AudioKnock  listener → sender, direction 1   nothing                                (≥ 1)
//
// Bytes beyond a probe's, an echo's or a knock's fields are ignored. Time stamps are each
// computer's own audio clock (monotonic_us).
//
// Receiving a flow is: open (authenticate), then the flow's replay window, then decode; a datagram
// that fails any step is dropped without a trace. A receiver belongs to the one thread that reads
// its socket; encoding and decoding are pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "desk/datagram.h"
#include "kit/error.h"

namespace tovra {

enum class AudioKind : uint8_t {
  frame = 1,
  time_probe = 2,
  time_echo = 3,
  knock = 4,
};

inline constexpr size_t AUDIO_FRAME_HEADER_LEN = 1 + 4 + 8;
inline constexpr size_t TIME_PROBE_LEN = 1 + 8;
inline constexpr size_t TIME_ECHO_LEN = 1 + 8 + 8;
inline constexpr size_t AUDIO_KNOCK_LEN = 1;
static_assert(AUDIO_FRAME_HEADER_LEN == 13 && TIME_PROBE_LEN == 9 && TIME_ECHO_LEN == 17);

// Decoded, the Opus bytes borrow the opened buffer; to encode, they borrow the caller's.
struct AudioFramePacket {
  uint32_t seq = 0;  // frame number
  uint64_t ts = 0;   // capture time of the frame's first sample, sender's audio clock
  std::span<const uint8_t> opus;
};
struct TimeProbe {
  uint64_t t = 0;  // listener's audio clock when sent
  bool operator==(const TimeProbe&) const = default;
};
struct TimeEcho {
  uint64_t t = 0;       // the probe's t, echoed
  uint64_t t_peer = 0;  // sender's audio clock when answering
  bool operator==(const TimeEcho&) const = default;
};
struct AudioKnock {
  bool operator==(const AudioKnock&) const = default;
};

using AudioPacket = std::variant<AudioFramePacket, TimeProbe, TimeEcho, AudioKnock>;

// The plaintext of a packet.
std::vector<uint8_t> encode_audio_packet(const AudioPacket& packet);
// None for an empty plaintext, an unknown kind or one shorter than its kind's shortest length.
std::optional<AudioPacket> decode_audio_packet(std::span<const uint8_t> plaintext);

// Encodes and seals with the sealer's next counter: 24 bytes longer than the plaintext. Fails only
// if the cipher itself fails ("cifra em memória").
[[nodiscard]] Result<std::vector<uint8_t>> seal_audio_packet(desk::PacketSealer& sealer,
                                                             const AudioPacket& packet);

// Opens in place and decodes, with no replay check: none for a datagram that does not open or
// decode. The buffer's content is undefined afterwards.
std::optional<AudioPacket> open_audio_packet(desk::PacketOpener& opener,
                                             std::span<uint8_t> datagram);

// One received flow of a session: its opener and its replay window. A datagram opens once: a copy
// that arrives again (or is sent again by someone who recorded it) is dropped.
class AudioFlowReceiver {
 public:
  AudioFlowReceiver(const desk::SessionKey& key, uint8_t direction) : opener_(key, direction) {}

  // Opens the datagram in place, then checks its counter, then decodes.
  std::optional<AudioPacket> receive(std::span<uint8_t> datagram);

 private:
  desk::PacketOpener opener_;
  desk::ReplayWindow window_;
};

// The listener's reader: frames (direction 0) and clock echoes (direction 2) arrive on one socket.
class ListenerDatagrams {
 public:
  explicit ListenerDatagrams(const desk::SessionKey& key)
      : frames_(key, desk::direction::audio_sender_to_listener),
        echoes_(key, desk::direction::audio_time_echo) {}

  // The first `length` bytes of `buffer`, opened as a frame and, when that gives nothing, as an
  // echo. The buffer's content is undefined afterwards.
  std::optional<AudioPacket> open_audio_packet_either(std::span<uint8_t> buffer, size_t length);

 private:
  AudioFlowReceiver frames_;
  AudioFlowReceiver echoes_;
  std::array<uint8_t, desk::RECEIVE_BUFFER_LEN> spare_{};
};

}  // namespace tovra
