// The test phone's picture is what the phone window's checks look for: four quarters that decode
// to red, green, blue and white, from a key frame that carries its SPS.
#include <gtest/gtest.h>

#include "desk/video_decoder.h"
#include "support/h264_pattern.h"

namespace tovra::desk {
namespace {

// Whether the BGRX pixel at (x, y) is close to 0xRRGGBB.
bool near(const DeskPicture& picture, uint32_t x, uint32_t y, uint32_t rgb) {
  const uint8_t* p = &picture.pixels[(y * picture.width + x) * 4];
  const int want[3] = {int(rgb & 0xff), int((rgb >> 8) & 0xff), int(rgb >> 16)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(p[i]) - want[i]) > 24) return false;
  }
  return true;
}

TEST(TestPhonePicture, DecodesToFourQuarters) {
  auto pattern = test::H264Pattern::open(160, 288);
  ASSERT_TRUE(pattern) << pattern.error().chain();
  auto decoder = VideoDecoder::open(true, 160, 288);
  ASSERT_TRUE(decoder) << decoder.error().chain();
  for (bool key : {true, false, false, true}) {
    auto unit = (*pattern)->next(key);
    ASSERT_TRUE(unit) << unit.error().chain();
    ASSERT_GE(unit->size(), 4u);
    EXPECT_EQ((*unit)[0], 0);
    EXPECT_EQ((*unit)[1], 0);
    auto fed = (*decoder)->feed(*unit);
    ASSERT_TRUE(fed) << fed.error().chain();
    ASSERT_TRUE(*fed);
    auto picture = (*decoder)->picture();
    ASSERT_TRUE(picture) << picture.error().chain();
    ASSERT_EQ(picture->width, 160u);
    ASSERT_EQ(picture->height, 288u);
    EXPECT_TRUE(near(*picture, 40, 72, test::kPatternRed));
    EXPECT_TRUE(near(*picture, 120, 72, test::kPatternGreen));
    EXPECT_TRUE(near(*picture, 40, 216, test::kPatternBlue));
    EXPECT_TRUE(near(*picture, 120, 216, test::kPatternWhite));
  }
}

}  // namespace
}  // namespace tovra::desk
