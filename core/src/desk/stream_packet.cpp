#include "desk/stream_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tovra::desk {

namespace {

template <class T>
void put_be(uint8_t* out, T value) {
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

template <class T>
T get_be(const uint8_t* in) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace

size_t write_fragment_header(const FragmentHeader& header, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(StreamKind::frame_fragment);
  put_be<uint32_t>(p + 1, header.frame);
  put_be<uint16_t>(p + 5, header.index);
  put_be<uint16_t>(p + 7, header.count);
  p[9] = header.keyframe ? 1 : 0;
  put_be<uint64_t>(p + 10, header.send_us);
  put_be<uint64_t>(p + 18, header.capture_us);
  return FRAGMENT_HEADER_LEN;
}

size_t write_nack(std::span<const uint64_t> counters, std::span<uint8_t> out) {
  const size_t count = std::min(counters.size(), NACK_COUNTERS_MAX);
  out[0] = static_cast<uint8_t>(StreamKind::nack);
  for (size_t i = 0; i < count; ++i) put_be<uint64_t>(out.data() + 1 + 8 * i, counters[i]);
  return 1 + 8 * count;
}

size_t write_receiver_report(const ReceiverReport& report, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(StreamKind::receiver_report);
  put_be<uint32_t>(p + 1, report.expected);
  put_be<uint32_t>(p + 5, report.missed);
  put_be<uint32_t>(p + 9, report.lost);
  put_be<uint32_t>(p + 13, std::bit_cast<uint32_t>(report.delay_ms));
  p[17] = report.keyframe_request ? 1 : 0;
  put_be<uint32_t>(p + 18, report.frames);
  return RECEIVER_REPORT_LEN;
}

size_t write_knock(std::span<uint8_t> out) {
  out[0] = static_cast<uint8_t>(StreamKind::knock);
  return 1;
}

std::optional<StreamPacket> decode_stream_packet(std::span<const uint8_t> plaintext) {
  if (plaintext.empty()) return std::nullopt;
  const uint8_t* p = plaintext.data();
  switch (p[0]) {
    case static_cast<uint8_t>(StreamKind::frame_fragment): {
      if (plaintext.size() < FRAGMENT_HEADER_LEN) return std::nullopt;
      FrameFragment fragment;
      fragment.header.frame = get_be<uint32_t>(p + 1);
      fragment.header.index = get_be<uint16_t>(p + 5);
      fragment.header.count = get_be<uint16_t>(p + 7);
      fragment.header.keyframe = p[9] == 1;
      fragment.header.send_us = get_be<uint64_t>(p + 10);
      fragment.header.capture_us = get_be<uint64_t>(p + 18);
      fragment.payload = plaintext.subspan(FRAGMENT_HEADER_LEN);
      return fragment;
    }
    case static_cast<uint8_t>(StreamKind::nack): {
      Nack nack;
      const size_t count = std::min((plaintext.size() - 1) / 8, NACK_COUNTERS_MAX);
      nack.counters.reserve(count);
      for (size_t i = 0; i < count; ++i) nack.counters.push_back(get_be<uint64_t>(p + 1 + 8 * i));
      return nack;
    }
    case static_cast<uint8_t>(StreamKind::receiver_report): {
      if (plaintext.size() < RECEIVER_REPORT_LEN) return std::nullopt;
      ReceiverReport report;
      report.expected = get_be<uint32_t>(p + 1);
      report.missed = get_be<uint32_t>(p + 5);
      report.lost = get_be<uint32_t>(p + 9);
      report.delay_ms = std::bit_cast<float>(get_be<uint32_t>(p + 13));
      report.keyframe_request = p[17] == 1;
      report.frames = get_be<uint32_t>(p + 18);
      return report;
    }
    case static_cast<uint8_t>(StreamKind::knock):
      return Knock{};
    default:
      return std::nullopt;
  }
}

std::optional<OpenedPacket> open_stream_packet(PacketOpener& opener, std::span<uint8_t> datagram) {
  auto opened = opener.open_in_place(datagram);
  if (!opened) return std::nullopt;
  auto packet = decode_stream_packet(opened->plaintext);
  if (!packet) return std::nullopt;
  return OpenedPacket{opened->counter, std::move(*packet)};
}

Result<PacketSealer::Sealed> seal_stream_packet(PacketSealer& sealer, const StreamPacket& packet) {
  std::vector<uint8_t> plaintext;
  if (const auto* fragment = std::get_if<FrameFragment>(&packet)) {
    plaintext.resize(FRAGMENT_HEADER_LEN + fragment->payload.size());
    write_fragment_header(fragment->header, plaintext);
    std::copy(fragment->payload.begin(), fragment->payload.end(),
              plaintext.begin() + FRAGMENT_HEADER_LEN);
  } else if (const auto* nack = std::get_if<Nack>(&packet)) {
    plaintext.resize(1 + 8 * std::min(nack->counters.size(), NACK_COUNTERS_MAX));
    write_nack(nack->counters, plaintext);
  } else if (const auto* report = std::get_if<ReceiverReport>(&packet)) {
    plaintext.resize(RECEIVER_REPORT_LEN);
    write_receiver_report(*report, plaintext);
  } else {
    plaintext.resize(1);
    write_knock(plaintext);
  }
  return sealer.seal(plaintext);
}

size_t fragment_count(size_t length) {
  return (length + FRAGMENT_PAYLOAD_MAX - 1) / FRAGMENT_PAYLOAD_MAX;
}

std::span<const uint8_t> fragment_payload(std::span<const uint8_t> frame, size_t index) {
  const size_t start = index * FRAGMENT_PAYLOAD_MAX;
  return frame.subspan(start, std::min(FRAGMENT_PAYLOAD_MAX, frame.size() - start));
}

}  // namespace tovra::desk
