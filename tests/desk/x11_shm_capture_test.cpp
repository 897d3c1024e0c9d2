/*
 * Captures one monitor of an Xvfb screen into YUV pictures and checks sample points against a
 * known four-colour pattern. The fixture splits the screen into two monitors, and the first has
 * exactly the size of the pattern window, so window, monitor and picture share one set of
 * coordinates. One test drives the capture alone through redraws and pointer moves; another
 * carries the picture through encoder, queue and decoder back to BGRX. The rate rules need no
 * screen and are checked last.
 */
#include <X11/cursorfont.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desk/picture_source.h"
#include "desk/video_decoder.h"
#include "desk/x11_shm_capture.h"
#include "support/pattern_window.h"
#include "support/xvfb.h"

namespace tovra::desk {
namespace {

// The size given to the first monitor in SetUp; change both together, as kW also serves as the row
// stride of the pictures.
constexpr int kW = 256;
constexpr int kH = 144;

// Luma of a picture at (x, y).
int luma(const std::vector<uint8_t>& picture, uint32_t width, int x, int y) {
  // The luma plane comes first in both i420 and nv12, one byte per pixel, so one index serves
  // either layout: (60, 30) at width 256 is byte 30 * 256 + 60 = 7740.
  return picture[size_t(y) * width + size_t(x)];
}

class ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr indisponível";
    // A small first monitor keeps the pictures small; a second one beside it.
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*SMALL' 256/68x144/38+0+0 screen"));
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor OTHER 640/170x480/127+256+0 none"));
  }
  test::Xvfb xvfb_;
};

TEST_F(ScreenCapture, MonitorsAndTheirBounds) {
  EXPECT_EQ(count_desk_monitors(xvfb_.name()), 2u);
  // Indices start at 0, so 2 is the first one past the two monitors.
  auto missing = MonitorCapture::open(2, xvfb_.name());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "não existe o monitor 2: o X lista 2 (de 0 a 1)");
  auto other = MonitorCapture::open(1, xvfb_.name());
  ASSERT_TRUE(other) << other.error().chain();
  EXPECT_EQ((*other)->bounds(), (Rect{256, 0, 640, 480}));
  EXPECT_EQ((*other)->width(), 640u);
  EXPECT_EQ((*other)->height(), 480u);
}

TEST_F(ScreenCapture, PatternChangesAndPointer) {
  test::PatternWindow window(xvfb_.name(), 0, 0, kW, kH);
  ASSERT_TRUE(window.open());
  window.fill(test::quadrant_pattern(kW, kH));
  auto capture = MonitorCapture::open(0, xvfb_.name());
  ASSERT_TRUE(capture) << capture.error().chain();
  MonitorCapture& c = **capture;
  ASSERT_EQ(c.width(), uint32_t(kW));
  std::vector<uint8_t> picture = black_yuv_picture(kW, kH);
  for (PictureLayout layout : {PictureLayout::i420, PictureLayout::nv12}) {
    SCOPED_TRACE(layout == PictureLayout::i420 ? "i420" : "nv12");
    // Drawn again in each pass: with no new drawing the second capture would report no change and
    // leave the first layout in the buffer.
    window.fill(test::quadrant_pattern(kW, kH));
    ASSERT_TRUE(c.capture(picture, layout).value());
    // Red, green, blue and white quadrants.
    EXPECT_EQ(luma(picture, kW, 60, 30), 63);
    EXPECT_EQ(luma(picture, kW, 190, 30), 173);
    EXPECT_EQ(luma(picture, kW, 60, 110), 32);
    EXPECT_EQ(luma(picture, kW, 190, 110), 235);
    const size_t chroma = size_t{kW} * kH;
    if (layout == PictureLayout::nv12) {
      // Chroma is halved both ways, so luma (60, 30) reads chroma (30, 15). nv12 interleaves U and
      // V in rows of kW bytes; i420 keeps two planes with rows of kW / 2, V starting a quarter of
      // the luma size after U.
      EXPECT_EQ(picture[chroma + 15 * kW + 2 * 30], 102);      // U of red
      EXPECT_EQ(picture[chroma + 15 * kW + 2 * 30 + 1], 240);  // V of red
    } else {
      EXPECT_EQ(picture[chroma + 15 * (kW / 2) + 30], 102);
      EXPECT_EQ(picture[chroma + chroma / 4 + 15 * (kW / 2) + 30], 240);
    }
  }
  // Nothing changed: nothing converted.
  EXPECT_FALSE(c.capture(picture, PictureLayout::i420).value());

  // A change anywhere on the screen is seen.
  window.fill({{0, 0, 20, 20, 0x000000}});
  // Only a 20x20 corner was redrawn: (10, 10) drops to limited-range black, 16, while (60, 30)
  // must still read red's 63.
  ASSERT_TRUE(c.capture(picture, PictureLayout::i420).value());
  EXPECT_EQ(luma(picture, kW, 10, 10), 16);
  EXPECT_EQ(luma(picture, kW, 60, 30), 63);

  // The pointer is drawn in where it is, and taken out again where it was.
  window.set_root_cursor(XC_left_ptr);
  ASSERT_TRUE(xvfb_.run("xdotool mousemove 190 110"));
  ASSERT_TRUE(c.capture(picture, PictureLayout::i420).value());
  bool drawn = false;
  for (int y = 108; y < 130; ++y) {
    // White is 235, so a value under 200 in this box around the pointer's position can only come
    // from the cursor.
    for (int x = 188; x < 210; ++x) drawn = drawn || luma(picture, kW, x, y) < 200;
  }
  EXPECT_TRUE(drawn) << "no pointer over the white quadrant";
  ASSERT_TRUE(xvfb_.run("xdotool mousemove 60 110"));
  ASSERT_TRUE(c.capture(picture, PictureLayout::i420).value());
  for (int y = 108; y < 130; ++y) {
    for (int x = 188; x < 210; ++x) ASSERT_EQ(luma(picture, kW, x, y), 235) << x << "," << y;
  }
  const CaptureCounters counters = c.take_counters();
  // Five captures returned true: two layouts, the black corner and two pointer moves. Taking the
  // counters resets them, hence the 0 next.
  EXPECT_GE(counters.converted, 5u);
  EXPECT_EQ(c.take_counters().converted, 0u);
}

TEST_F(ScreenCapture, PictureSourceStreamsTheMonitor) {
  unsetenv("TOVRA_ENCODER");
  test::PatternWindow window(xvfb_.name(), 0, 0, kW, kH);
  ASSERT_TRUE(window.open());
  window.fill(test::quadrant_pattern(kW, kH));
  auto queue = std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY);
  auto source = PictureSource::open(0, 30, start_kbps(0), queue, xvfb_.name());
  ASSERT_TRUE(source) << source.error().chain();
  EXPECT_EQ((*source)->kbps(), 2000u);
  auto decoder = VideoDecoder::open(false, (*source)->width(), (*source)->height());
  ASSERT_TRUE(decoder);
  std::optional<DeskPicture> shown;
  // The window is not redrawn between steps, yet each step must queue a frame. Only the first is a
  // keyframe, so the decoder has to be fed all of them in order.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*source)->encode_step(2000, false));
    auto frame = queue->pop_for(std::chrono::seconds(20));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->value.keyframe, i == 0);
    auto fed = (*decoder)->feed(frame->value.bytes);
    ASSERT_TRUE(fed && *fed);
    shown = (*decoder)->picture().value();
  }
  // The viewer's picture shows the quadrants: blue, green, red of each centre.
  const struct {
    int x, y;
    int b, g, r;
  } centres[] = {
      {60, 30, 0, 0, 255}, {190, 30, 0, 255, 0}, {60, 110, 255, 0, 0}, {190, 110, 255, 255, 255}};
  for (const auto& c : centres) {
    const uint8_t* p = shown->pixels.data() + (size_t(c.y) * kW + size_t(c.x)) * 4;
    EXPECT_NEAR(p[0], c.b, 8);
    EXPECT_NEAR(p[1], c.g, 8);
    EXPECT_NEAR(p[2], c.r, 8);
  }
  // Asked for, a keyframe comes.
  ASSERT_TRUE((*source)->encode_step(2000, true));
  auto key = queue->pop_for(std::chrono::seconds(20));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->value.keyframe);
}

// The step is 3% of the first argument, inclusive, in both directions: from 10000 it is 300, so
// 10300 retunes and 10299 does not; from 10300 it is 309, so 10000 is too close and 9991 is just
// far enough.
TEST(RateRetune, ThreePercentSteps) {
  EXPECT_FALSE(retune_wanted(10000, 10299));
  EXPECT_TRUE(retune_wanted(10000, 10300));
  EXPECT_FALSE(retune_wanted(10300, 10000));
  EXPECT_TRUE(retune_wanted(10300, 9991));
  EXPECT_FALSE(retune_wanted(5000, 5000));
  EXPECT_EQ(start_kbps(0), 2000u);
  EXPECT_EQ(start_kbps(8000), 8000u);
  EXPECT_EQ(start_kbps(50000), 20000u);
}

}  // namespace
}  // namespace tovra::desk
