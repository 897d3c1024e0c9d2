/*
 * Converts audio packets to bytes and back, with sealing and replay checks around the conversion.
 * Sending measures the plaintext, writes it directly into its place in the datagram and encrypts
 * it there. Receiving decrypts in the caller's buffer, checks the counter against the replay
 * window and then decodes. A decoded frame's Opus bytes point into the decrypted buffer, so that
 * buffer must stay alive and unchanged while the packet is in use.
 */
#include "audio/wire.h"

#include <algorithm>
#include <cstring>

namespace tovra {

namespace {

// Fills from the last byte backwards with the lowest 8 bits each time, so 0x01020304 is stored as
// 01 02 03 04 whatever the host's byte order or the alignment of `at`.
void put_u32(uint8_t* at, uint32_t value) {
  for (int i = 3; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}
void put_u64(uint8_t* at, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}
uint32_t get_u32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | at[i];
  return value;
}
uint64_t get_u64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
  return value;
}

// Must agree with write_plaintext for every kind: callers size their buffers with this, and
// write_plaintext does no bounds check.
size_t plaintext_length(const AudioPacket& packet) {
  if (const auto* frame = std::get_if<AudioFramePacket>(&packet)) {
    return AUDIO_FRAME_HEADER_LEN + frame->opus.size();
  }
  if (std::holds_alternative<TimeProbe>(packet)) return TIME_PROBE_LEN;
  if (std::holds_alternative<TimeEcho>(packet)) return TIME_ECHO_LEN;
  return AUDIO_KNOCK_LEN;
}

// Writes the plaintext into `out`, exactly plaintext_length bytes long.
void write_plaintext(const AudioPacket& packet, uint8_t* out) {
  if (const auto* frame = std::get_if<AudioFramePacket>(&packet)) {
    out[0] = static_cast<uint8_t>(AudioKind::frame);
    put_u32(out + 1, frame->seq);
    put_u64(out + 5, frame->ts);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!frame->opus.empty()) {
      std::memcpy(out + AUDIO_FRAME_HEADER_LEN, frame->opus.data(), frame->opus.size());
    }
  } else if (const auto* probe = std::get_if<TimeProbe>(&packet)) {
    out[0] = static_cast<uint8_t>(AudioKind::time_probe);
    put_u64(out + 1, probe->t);
  } else if (const auto* echo = std::get_if<TimeEcho>(&packet)) {
    out[0] = static_cast<uint8_t>(AudioKind::time_echo);
    put_u64(out + 1, echo->t);
    put_u64(out + 9, echo->t_peer);
  } else {
    out[0] = static_cast<uint8_t>(AudioKind::knock);
  }
}

}  // namespace

std::vector<uint8_t> encode_audio_packet(const AudioPacket& packet) {
  std::vector<uint8_t> out(plaintext_length(packet));
  write_plaintext(packet, out.data());
  return out;
}

std::optional<AudioPacket> decode_audio_packet(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // The cast is defined for every byte value because AudioKind has a fixed underlying type. An
  // unknown kind matches no case and reaches the final return.
  switch (static_cast<AudioKind>(p[0])) {
    case AudioKind::frame:
      // The length is checked before the fixed fields are read. A frame of exactly 13 bytes passes
      // and has an empty Opus span.
      if (p.size() < AUDIO_FRAME_HEADER_LEN) return std::nullopt;
      return AudioFramePacket{.seq = get_u32(p.data() + 1),
                              .ts = get_u64(p.data() + 5),
                              .opus = p.subspan(AUDIO_FRAME_HEADER_LEN)};
    case AudioKind::time_probe:
      if (p.size() < TIME_PROBE_LEN) return std::nullopt;
      return TimeProbe{.t = get_u64(p.data() + 1)};
    case AudioKind::time_echo:
      if (p.size() < TIME_ECHO_LEN) return std::nullopt;
      return TimeEcho{.t = get_u64(p.data() + 1), .t_peer = get_u64(p.data() + 9)};
    case AudioKind::knock:
      return AudioKnock{};
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> seal_audio_packet(desk::PacketSealer& sealer,
                                               const AudioPacket& packet) {
  const size_t length = plaintext_length(packet);
  // The plaintext sits after COUNTER_LEN bytes, and the rest of the overhead follows it, so
  // sealing needs no second buffer. A 9-byte probe makes a 33-byte datagram.
  std::vector<uint8_t> datagram(length + desk::DATAGRAM_OVERHEAD);
  write_plaintext(packet, datagram.data() + desk::COUNTER_LEN);
  auto sealed = sealer.seal_in_place(datagram, length);
  if (!sealed) return std::unexpected(sealed.error());
  return datagram;
}

std::optional<AudioPacket> open_audio_packet(desk::PacketOpener& opener,
                                             std::span<uint8_t> datagram) {
  auto opened = opener.open_in_place(datagram);
  if (!opened) return std::nullopt;
  return decode_audio_packet(opened->plaintext);
}

std::optional<AudioPacket> AudioFlowReceiver::receive(std::span<uint8_t> datagram) {
  auto opened = opener_.open_in_place(datagram);
  if (!opened) return std::nullopt;
  // Only an authentic counter may move the window.
  if (!window_.accept(opened->counter)) return std::nullopt;
  // The counter is already used up here, so a datagram that opens but does not decode is not
  // accepted again.
  return decode_audio_packet(opened->plaintext);
}

std::optional<AudioPacket> ListenerDatagrams::open_audio_packet_either(std::span<uint8_t> buffer,
                                                                       size_t length) {
  std::span<uint8_t> datagram = buffer.first(std::min(length, buffer.size()));
  // Checked before the copy below, which would otherwise run past the end of spare_.
  if (datagram.size() > spare_.size()) return std::nullopt;
  // A failed attempt leaves the bytes decrypted under the wrong key stream: the second flow
  // opens an untouched copy.
  std::copy(datagram.begin(), datagram.end(), spare_.begin());
  if (auto packet = frames_.receive(datagram)) return packet;
  // Reached whenever the first flow gives nothing, which includes a frame refused by its replay
  // window or one that did not decode. Each flow keeps its own window, so their counters do not
  // interfere.
  return echoes_.receive(std::span<uint8_t>(spare_.data(), datagram.size()));
}

}  // namespace tovra
