// Frames on a loopback TCP stream: the 65535-byte limit, empty frames and streams that end early.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/channel_peer.h"
#include "wire/frame.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// A 65536-byte payload is one byte more than the two-byte length in front of a frame can say, so
// write_frame has to refuse before it writes. A header cut to 16 bits would read as length 0.
TEST(Frame, OversizedPayloadIsRefusedAndNothingIsWritten) {
  auto [writer, reader] = test::make_socket_pair();
  std::vector<uint8_t> too_big(65536, 0xaa);
  auto refused = write_frame(writer, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "quadro grande demais");
  // The next frame is the first thing on the stream.
  ASSERT_TRUE(write_frame(writer, std::vector<uint8_t>{7}));
  // Had the refused call left even one byte behind, it would be taken here as the start of a
  // header and the payload would not be {7}.
  auto frame = read_frame(reader);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::vector<uint8_t>{7});
}

TEST(Frame, LargestPayloadLeavesAsLengthAndBytes) {
  auto [writer, reader] = test::make_socket_pair();
  std::vector<uint8_t> largest(65535);
  // The cast keeps the low eight bits, so i = 36 gives 252 and i = 37 gives 3. The pattern repeats
  // after 256 bytes, so a shift by fewer shows in the comparison.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_frame(writer, largest));
  ASSERT_TRUE(write_frame(writer, {}));
  // Two header bytes and 65535 of payload make 65537. Reading exactly that many leaves the empty
  // frame's header next on the stream.
  std::vector<uint8_t> raw(65537);
  ASSERT_TRUE(reader.recv_exact(raw));
  EXPECT_EQ(raw[0], 0xff);
  EXPECT_EQ(raw[1], 0xff);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), raw.begin() + 2));
  auto empty = read_frame(reader);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Frame, StreamEndingEarlyIsAnEndOfStreamError) {
  struct Case {
    const char* scenario;
    std::vector<uint8_t> bytes;
  };
  // In the last case 0x00 0x0a announces ten bytes and three follow.
  const Case cases[] = {
      {"nothing at all", {}},
      {"half a header", {0x00}},
      {"payload cut short", {0x00, 0x0a, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto [writer, reader] = test::make_socket_pair();
    ASSERT_TRUE(writer.send_all(c.bytes));
    // Without the shutdown the reader would wait for the missing bytes instead of seeing the end
    // of the stream.
    ASSERT_TRUE(writer.shutdown_both());
    auto frame = read_frame(reader);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), ErrorKind::closed);
    EXPECT_EQ(frame.error().message(), "fim inesperado da conexão");
  }
}

TEST(Frame, ReceiveTimeOutIsTheSystemsError) {
  auto [writer, reader] = test::make_socket_pair();
  ASSERT_TRUE(reader.set_recv_timeout(20ms));
  auto frame = read_frame(reader);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(frame.error().message(), std::strerror(EAGAIN));
}

}  // namespace
}  // namespace tovra
