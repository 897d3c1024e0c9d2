/*
 * Pins the byte layout of the stream's packets and the limits on their sizes. Encoding is checked
 * by sealing a packet, opening it again and comparing the plaintext with literal hex; decoding is
 * fed plain bytes directly, without sealing. The two directions thus rest on separate literals,
 * and a mistake made alike in the encoder and the decoder still shows. The last test covers the
 * arithmetic that cuts a frame into fragments.
 */
#include "desk/stream_packet.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

namespace tovra::desk {
namespace {

using test::from_hex;
using test::to_hex;

// Sealer and opener are built from the same arguments, so opening gives back the bytes the encoder
// wrote. They are copied into a new vector because the sealed datagram ends with this function.
std::vector<uint8_t> plaintext_of(const StreamPacket& packet) {
  PacketSealer sealer(SessionKey{}, 0);
  PacketOpener opener(SessionKey{}, 0);
  auto sealed = seal_stream_packet(sealer, packet);
  EXPECT_TRUE(sealed.has_value());
  auto opened = opener.open_in_place(sealed->datagram);
  EXPECT_TRUE(opened.has_value());
  return {opened->plaintext.begin(), opened->plaintext.end()};
}

TEST(StreamPacket, LayoutsOfTheFourKinds) {
  const std::vector<uint8_t> payload = {0xaa, 0xbb};
  // Nearly every byte differs, so swapped fields or a reversed byte order would change the hex.
  // Numbers go out with the high byte first.
  FrameFragment fragment{{0x01020304, 5, 6, true, 0x1112131415161718, 0x2122232425262728}, payload};
  EXPECT_EQ(to_hex(plaintext_of(fragment)),
            "01"
            "01020304"
            "0005"
            "0006"
            "01"
            "1112131415161718"
            "2122232425262728"
            "aabb");
  EXPECT_EQ(to_hex(plaintext_of(Nack{{1, 0x0102030405060708}})),
            "02"
            "0000000000000001"
            "0102030405060708");
  ReceiverReport report{100, 7, 2, 1.5f, true, 0x0a0b0c0d};
  // keyframe_request comes before the last 32-bit field; 1.5f is 0x3fc00000.
  EXPECT_EQ(to_hex(plaintext_of(report)),
            "03"
            "00000064"
            "00000007"
            "00000002"
            "3fc00000"
            "01"
            "0a0b0c0d");
  EXPECT_EQ(to_hex(plaintext_of(Knock{})), "04");
}

TEST(StreamPacket, DecodingTable) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<StreamPacket> expected;
  };
  // 26 bytes, or 52 hex digits: 1 + 4 + 2 + 2 + 1 + 8 + 8. The cases cut by digit: 50 digits leave
  // 25 bytes, and the keyframe byte sits at digits 18 and 19.
  const std::string header =
      "01"
      "00000009"
      "0001"
      "0003"
      "00"
      "0000000000000010"
      "0000000000000020";
  std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"kind 0", "00", std::nullopt},
      {"kind 5", "05", std::nullopt},
      {"fragment header one byte short", header.substr(0, 50), std::nullopt},
      {"fragment with empty payload", header, FrameFragment{{9, 1, 3, false, 16, 32}, {}}},
      {"keyframe byte 2 reads as not a keyframe", header.substr(0, 18) + "02" + header.substr(20),
       FrameFragment{{9, 1, 3, false, 16, 32}, {}}},
      {"empty nack", "02", Nack{}},
      {"nack body of 17 bytes gives two counters",
       "02"
       "0000000000000001"
       "0000000000000002"
       "ff",
       Nack{{1, 2}}},
      {"report of 21 bytes", "03" + std::string(40, '0'), std::nullopt},
      {"report of 30 bytes reads its first 22",
       "03"
       "00000001"
       "00000002"
       "00000003"
       "00000000"
       "07"
       "00000004" +
           std::string(16, 'f'),
       ReceiverReport{1, 2, 3, 0, false, 4}},
      {"knock with trailing bytes", "04ffee", Knock{}},
  };
  for (const auto& c : cases) {
    auto bytes = from_hex(c.hex);
    auto decoded = decode_stream_packet(bytes);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.name;
    if (!decoded) continue;
    // Equal indexes keep the std::get calls below from throwing. For a Knock, which has no branch
    // of its own, this is the whole comparison.
    ASSERT_EQ(decoded->index(), c.expected->index()) << c.name;
    if (auto* fragment = std::get_if<FrameFragment>(&*decoded)) {
      EXPECT_EQ(fragment->header, std::get<FrameFragment>(*c.expected).header) << c.name;
      // Every fragment in the table has an empty payload; a case with payload bytes would need a
      // real comparison here.
      EXPECT_TRUE(fragment->payload.empty()) << c.name;
    } else if (auto* nack = std::get_if<Nack>(&*decoded)) {
      EXPECT_EQ(*nack, std::get<Nack>(*c.expected)) << c.name;
    } else if (auto* report = std::get_if<ReceiverReport>(&*decoded)) {
      EXPECT_EQ(*report, std::get<ReceiverReport>(*c.expected)) << c.name;
    }
  }
}

TEST(StreamPacket, NackListsAreBoundedBothWays) {
  std::vector<uint64_t> many(300);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i;
  // Written: the first 140.
  auto written = plaintext_of(Nack{many});
  EXPECT_EQ(written.size(), 1 + 140 * 8);
  // Read: a peer's list of 300 keeps its first 140 as well.
  std::vector<uint8_t> long_body(1 + 300 * 8);
  long_body[0] = 2;
  // Sets only the lowest byte of each counter, so values repeat from entry 256 on (256 becomes 0).
  // The 140 entries that are kept lie below that.
  for (size_t i = 0; i < 300; ++i) long_body[1 + 8 * i + 7] = static_cast<uint8_t>(i);
  auto decoded = decode_stream_packet(long_body);
  ASSERT_TRUE(decoded.has_value());
  const auto& counters = std::get<Nack>(*decoded).counters;
  ASSERT_EQ(counters.size(), NACK_COUNTERS_MAX);
  EXPECT_EQ(counters.front(), 0u);
  EXPECT_EQ(counters.back(), 139u);
}

TEST(StreamPacket, CuttingFrames) {
  struct Case {
    size_t length;
    size_t fragments;
    size_t last_payload;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {1150, 1, 1150}, {1151, 2, 1}, {FRAME_BYTES_MAX, 4096, 1150}};
  for (const auto& c : cases) {
    std::vector<uint8_t> frame(c.length);
    EXPECT_EQ(fragment_count(c.length), c.fragments) << c.length;
    // An empty frame has no last fragment, and 0 - 1 would wrap around to a huge index.
    if (c.fragments > 0) {
      EXPECT_EQ(fragment_payload(frame, c.fragments - 1).size(), c.last_payload) << c.length;
    }
  }
  // One byte more than the stream carries needs a 4097th fragment, which does not exist: the
  // sender drops such a frame rather than send it cut short.
  EXPECT_GT(fragment_count(FRAME_BYTES_MAX + 1), FRAGMENTS_PER_FRAME_MAX);
}

}  // namespace
}  // namespace tovra::desk
