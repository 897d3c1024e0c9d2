// The plaintexts of the desk stream, told apart by their first byte (all fields big-endian):
//
//   1 FrameFragment   host to viewer   26-byte header + payload (1..1150 bytes when sent)
//   2 Nack            viewer to host   1 + 8 per counter, at most 140 counters
//   3 ReceiverReport  viewer to host   22 bytes
//   4 Knock           viewer to host   1 byte
//
// Encoding writes into the caller's buffer at the plaintext's place in a datagram, so that a packet
// is built and sealed without copies; decoding reads a plaintext that was opened in place and
// borrows the fragment's payload from it. Pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "desk/datagram.h"

namespace tovra::desk {

enum class StreamKind : uint8_t {
  frame_fragment = 1,
  nack = 2,
  receiver_report = 3,
  knock = 4,
};

inline constexpr size_t FRAGMENT_HEADER_LEN = 26;
inline constexpr size_t FRAGMENT_PAYLOAD_MAX = 1150;
inline constexpr size_t FRAGMENTS_PER_FRAME_MAX = 4096;
// The largest frame the stream carries whole.
inline constexpr size_t FRAME_BYTES_MAX = FRAGMENTS_PER_FRAME_MAX * FRAGMENT_PAYLOAD_MAX;
inline constexpr size_t NACK_COUNTERS_MAX = 140;
inline constexpr size_t RECEIVER_REPORT_LEN = 22;
// The largest sealed fragment: 8 + 26 + 1150 + 16 = 1200 bytes.
inline constexpr size_t FRAGMENT_DATAGRAM_MAX =
    FRAGMENT_HEADER_LEN + FRAGMENT_PAYLOAD_MAX + DATAGRAM_OVERHEAD;
static_assert(FRAGMENT_DATAGRAM_MAX == 1200);
static_assert(1 + NACK_COUNTERS_MAX * 8 + DATAGRAM_OVERHEAD <= RECEIVE_BUFFER_LEN);

struct FragmentHeader {
  uint32_t frame = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  bool keyframe = false;
  uint64_t send_us = 0;
  uint64_t capture_us = 0;

  bool operator==(const FragmentHeader&) const = default;
};

// A fragment as decoded: the payload borrows the opened buffer.
struct FrameFragment {
  FragmentHeader header;
  std::span<const uint8_t> payload;
};

struct Nack {
  // Ascending as the viewer lists them. Decoding keeps at most NACK_COUNTERS_MAX.
  std::vector<uint64_t> counters;
  bool operator==(const Nack&) const = default;
};

struct ReceiverReport {
  uint32_t expected = 0;
  uint32_t missed = 0;
  uint32_t lost = 0;
  float delay_ms = 0;
  bool keyframe_request = false;
  uint32_t frames = 0;
  bool operator==(const ReceiverReport&) const = default;
};

struct Knock {
  bool operator==(const Knock&) const = default;
};

using StreamPacket = std::variant<FrameFragment, Nack, ReceiverReport, Knock>;

// Writers: each writes the plaintext at the start of `out` and returns its length; `out` must have
// room (FRAGMENT_HEADER_LEN + payload, 1 + 8 per counter, RECEIVER_REPORT_LEN, 1).
size_t write_fragment_header(const FragmentHeader& header, std::span<uint8_t> out);
// Writes the first NACK_COUNTERS_MAX counters; the rest are not written.
size_t write_nack(std::span<const uint64_t> counters, std::span<uint8_t> out);
size_t write_receiver_report(const ReceiverReport& report, std::span<uint8_t> out);
size_t write_knock(std::span<uint8_t> out);

// Reads one plaintext; none for an empty one, an unknown kind or a body too short for its kind.
// A Nack keeps its first NACK_COUNTERS_MAX counters: a viewer never lists more, and a longer list
// would let one datagram ask for far more resends than the stream can carry.
std::optional<StreamPacket> decode_stream_packet(std::span<const uint8_t> plaintext);

struct OpenedPacket {
  uint64_t counter;
  StreamPacket packet;
};
// Opens a datagram in place and decodes it. The fragment payload borrows `datagram`.
std::optional<OpenedPacket> open_stream_packet(PacketOpener& opener, std::span<uint8_t> datagram);

// Encodes and seals one packet into a new datagram (for the viewer's few packets and tests; the
// packetiser seals fragments in place).
[[nodiscard]] Result<PacketSealer::Sealed> seal_stream_packet(PacketSealer& sealer,
                                                              const StreamPacket& packet);

// How a frame of `length` bytes is cut: the number of fragments (ceil(length / 1150)) and the
// payload range of fragment `index`. A frame of more than FRAME_BYTES_MAX bytes is not cut at all:
// the sender drops it.
size_t fragment_count(size_t length);
std::span<const uint8_t> fragment_payload(std::span<const uint8_t> frame, size_t index);

}  // namespace tovra::desk
