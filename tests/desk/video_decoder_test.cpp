// Pictures of every width come out of the decoder whole: libswscale writes in wide blocks, so a
// narrow or short picture must not be converted into a buffer of exactly its own size. Run under
// AddressSanitizer, a conversion that writes past its buffer corrupts the heap around it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "desk/video_decoder.h"
#include "support/h264_pattern.h"

namespace tovra::desk {
namespace {

// Whether the BGRX pixel at (x, y) is close to 0xRRGGBB.
bool near(const DeskPicture& picture, uint32_t x, uint32_t y, uint32_t rgb) {
  const uint8_t* p = &picture.pixels[(size_t{y} * picture.width + x) * 4];
  const int want[3] = {int(rgb & 0xff), int((rgb >> 8) & 0xff), int(rgb >> 16)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(p[i]) - want[i]) > 40) return false;
  }
  return true;
}

TEST(VideoDecoderPicture, NarrowAndShortPicturesConvertWhole) {
  struct Size {
    uint32_t width, height;
  };
  // The narrow ones measured writing 40, 32 and 16 bytes past an exact buffer and others whose
  // rows are not whole blocks (converted aside, then copied), then rows of whole blocks of 64
  // bytes (converted in place, the last row's blocks into the buffer's tail).
  const Size sizes[] = {{6, 4},    {8, 16}, {124, 16}, {2, 2},   {10, 30},
                        {130, 34}, {16, 2}, {48, 32},  {256, 64}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    auto pattern = test::H264Pattern::open(size.width, size.height);
    ASSERT_TRUE(pattern) << pattern.error().chain();
    auto decoder = VideoDecoder::open(true, size.width, size.height);
    ASSERT_TRUE(decoder) << decoder.error().chain();
    // Pictures converted one after the other, with the heap busy between them: bytes written past
    // a picture's buffer land in its neighbours' and are reported when those are freed.
    std::vector<std::unique_ptr<uint8_t[]>> neighbours;
    std::vector<DeskPicture> kept;
    for (int n = 0; n < 24; ++n) {
      auto unit = (*pattern)->next(n % 8 == 0);
      ASSERT_TRUE(unit) << unit.error().chain();
      auto fed = (*decoder)->feed(*unit);
      ASSERT_TRUE(fed) << fed.error().chain();
      ASSERT_TRUE(*fed);
      auto picture = (*decoder)->picture();
      ASSERT_TRUE(picture) << picture.error().chain();
      ASSERT_EQ(picture->width, size.width);
      ASSERT_EQ(picture->height, size.height);
      ASSERT_EQ(picture->pixels.size(), size_t{size.width} * size.height * 4);
      const uint32_t left = size.width / 4, right = size.width * 3 / 4;
      const uint32_t top = size.height / 4, bottom = size.height * 3 / 4;
      if (size.width >= 6 && size.height >= 4) {
        EXPECT_TRUE(near(*picture, left, top, test::kPatternRed));
        EXPECT_TRUE(near(*picture, right, top, test::kPatternGreen));
        EXPECT_TRUE(near(*picture, left, bottom, test::kPatternBlue));
        EXPECT_TRUE(near(*picture, right, bottom, test::kPatternWhite));
      }
      for (size_t i = 3; i < picture->pixels.size(); i += 4) ASSERT_EQ(picture->pixels[i], 255);
      neighbours.push_back(std::make_unique<uint8_t[]>(picture->pixels.size()));
      kept.push_back(std::move(*picture));
      if (kept.size() > 4) kept.erase(kept.begin());
    }
  }
  // Nothing decoded yet: no picture, and no crash.
  auto decoder = VideoDecoder::open(true, 6, 4);
  ASSERT_TRUE(decoder);
  EXPECT_FALSE((*decoder)->picture());
}

}  // namespace
}  // namespace tovra::desk
