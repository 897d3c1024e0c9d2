// The whole video path of a remote desk on one machine: the host's monitor on a test X server is
// captured, encoded, sent over loopback UDP with simulated loss, received, reassembled, decoded
// and left in the viewer's picture slot, on the real clock and the real threads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "desk/desk_decode.h"
#include "desk/picture_source.h"
#include "desk/stream_fixture.h"
#include "support/pattern_window.h"
#include "support/xvfb.h"

namespace tovra::desk::test {
namespace {

// Must match the monitor size given to xrandr in SetUp, because the pattern, the decoder and the
// pixel offsets all use these numbers.
constexpr int kW = 256;
constexpr int kH = 144;

class DeskVideoPath : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!tovra::test::have_program("xrandr")) GTEST_SKIP() << "xrandr indisponível";
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*SMALL' 256/68x144/38+0+0 screen"));
    unsetenv("TOVRA_ENCODER");
  }
  // The environment belongs to the whole process, so the loss rate is removed before another test
  // can pick it up.
  void TearDown() override { unsetenv("TOVRA_SIM_LOSS"); }
  tovra::test::Xvfb xvfb_;
};

TEST_P(DeskVideoPath, EveryFrameDecodesAndShowsTheHostsPicture) {
  // Set before the sockets and threads exist, so the value is in place for the first datagram.
  setenv("TOVRA_SIM_LOSS", GetParam(), 1);
  tovra::test::PatternWindow window(xvfb_.name(), 0, 0, kW, kH);
  ASSERT_TRUE(window.open());
  const auto pattern = tovra::test::quadrant_pattern(kW, kH);
  window.fill(pattern);

  auto host_socket = std::make_shared<UdpSocket>(bound_socket());
  auto viewer_socket = std::make_shared<UdpSocket>(bound_socket());
  ASSERT_TRUE(host_socket->set_recv_timeout(std::chrono::milliseconds(100)));
  // A receive gives up after 5 ms without data, so the viewer's thread is not blocked for long
  // when datagrams are lost.
  ASSERT_TRUE(viewer_socket->set_recv_timeout(std::chrono::milliseconds(5)));
  const auto key = *fresh_session_key();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto frames = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto decode = std::make_shared<DecodeQueue>(DECODE_QUEUE_CAPACITY);
  // Shared by the receiver and the decoder, so both work on the same request for a keyframe.
  auto keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<PictureSlot>();

  auto source = PictureSource::open(0, 30, 2000, frames, xvfb_.name());
  ASSERT_TRUE(source) << source.error().chain();
  std::thread viewer(
      desk_receive_thread,
      DeskReceiverInputs{viewer_socket, SocketAddress::loopback(host_socket->local_port()), key,
                         "anfitrião", decode, keyframe_wanted, 0},
      std::ref(SystemClock::instance()), [](std::string) {});
  // Written by the decoder thread without a lock, so it may be read only after that thread is
  // joined.
  std::vector<std::string> decode_lines;
  std::thread decoder(desk_decode_thread,
                      DeskDecodeInputs{decode, slot, false, kW, kH, kW, keyframe_wanted},
                      std::ref(SystemClock::instance()),
                      [&](std::string line) { decode_lines.push_back(std::move(line)); });
  // The source is moved out inside the new thread, so this thread must not touch it from here on.
  auto host = std::async(std::launch::async, [&] {
    return desk_sender_loop(
        {host_socket, SocketAddress::loopback(viewer_socket->local_port()), key, "visor",
         std::move(*source), 30, frames, stop, RateLimits::from_viewer_max(20000)},
        SystemClock::instance(), [](std::string) {});
  });

  // The picture moves (a bar crosses the top quadrants), so every frame carries changes.
  for (int step = 0; slot->shown.load() < 40 && step < 2000; ++step) {
    window.fill(pattern);
    // The bar is 8 wide and its left edge stays below 248, so it never leaves the window. It
    // covers rows 0 to 19, well above the sampled points at row 40. At 10 ms a step, 2000 steps
    // give the stream at least 20 seconds to show 40 pictures.
    window.fill({{(step * 4) % (kW - 8), 0, 8, 20, 0x808080}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  window.fill(pattern);
  // Leaves time for the pattern without the bar to pass through the whole path and become the last
  // picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The stages stop in the order the data flows. The sender ends first, then the socket is shut
  // down to end the receiver, and the decode queue is closed only once nothing more is put into
  // it.
  stop->store(true);
  ASSERT_TRUE(host.get().has_value());
  viewer_socket->shutdown();
  viewer.join();
  decode->close();
  decoder.join();

  EXPECT_GE(slot->shown.load(), 40u);
  EXPECT_EQ(slot->failures.load(), 0u) << "a frame failed to decode";
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(decode_lines.empty()) << decode_lines.front();
  const auto picture = slot->peek();
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, uint32_t(kW));
  // Compared by regions: the centre of each quadrant.
  const struct {
    int x, y;
    int b, g, r;
  } centres[] = {
      {60, 40, 0, 0, 255}, {190, 40, 0, 255, 0}, {60, 110, 255, 0, 0}, {190, 110, 255, 255, 255}};
  for (const auto& c : centres) {
    // Four bytes per pixel in the order blue, green, red, with no padding between rows. The point
    // 60,40 starts at (40 * 256 + 60) * 4 = 41200.
    const uint8_t* p = picture->pixels.data() + (size_t(c.y) * kW + size_t(c.x)) * 4;
    // Lossy encoding and colour conversion shift the values a little, so up to 10 either way is
    // accepted.
    EXPECT_NEAR(p[0], c.b, 10) << c.x << "," << c.y;
    EXPECT_NEAR(p[1], c.g, 10) << c.x << "," << c.y;
    EXPECT_NEAR(p[2], c.r, 10) << c.x << "," << c.y;
  }
}

// Runs the same path once without loss and once with the rate at 0.05. Both runs must end with no
// failed frame.
INSTANTIATE_TEST_SUITE_P(Loss, DeskVideoPath, ::testing::Values("0", "0.05"));

}  // namespace
}  // namespace tovra::desk::test
