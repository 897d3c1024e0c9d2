/*
 * Checks the byte arithmetic behind putting BGRA pictures and a mouse pointer into video pictures:
 * colour conversion in two chroma layouts, size limits, the patch a pointer touches and its
 * blending. Expected values are written out as numbers, not computed with the code under test.
 * Even coordinates run through it all, because one chroma sample covers a block of 2x2 pixels. The
 * blending test first asks pointer_patch() for the rectangle and then blends into a buffer of that
 * size.
 */
#include <gtest/gtest.h>

#include "desk/picture_layout.h"

namespace tovra::desk {
namespace {

std::vector<uint8_t> flat_bgra(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    // The fourth byte is neither 0 nor 255, so a conversion that let it affect the colour would
    // show in the results.
    out[i + 3] = 0x5A;
  }
  return out;
}

// The values are BT.709 in limited range: the luma of red is 16 + 0.2126 * 219 = 62.6, so 63.
TEST(BgraToYuv, ReferenceColoursInBothLayouts) {
  const struct {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},
      {"blue", 0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = flat_bgra(4, 4, c.r, c.g, c.b);
    for (PictureLayout layout : {PictureLayout::nv12, PictureLayout::i420}) {
      std::vector<uint8_t> picture(4 * 4 * 3 / 2, 0);
      // A row of the source is 4 pixels * 4 bytes = 16. The picture has 16 luma bytes and then 8
      // of chroma: nv12 alternates u and v from 16, while i420 puts four u first and v from 20.
      bgra_to_yuv(layout, source, 16, 4, 4, picture, 4, 4, 0, 0);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(picture[i], c.y);
      if (layout == PictureLayout::nv12) {
        EXPECT_EQ(picture[16], c.u);
        EXPECT_EQ(picture[17], c.v);
      } else {
        EXPECT_EQ(picture[16], c.u);
        EXPECT_EQ(picture[20], c.v);
      }
    }
  }
}

TEST(BgraToYuv, RectangleLandsAtItsPlaceOnly) {
  // A 2x2 white patch at (2, 2) of a black 6x4 picture: one chroma sample per 2x2 block.
  for (PictureLayout layout : {PictureLayout::nv12, PictureLayout::i420}) {
    auto picture = black_yuv_picture(6, 4);
    const auto white = flat_bgra(2, 2, 255, 255, 255);
    bgra_to_yuv(layout, white, 8, 2, 2, picture, 6, 4, 2, 2);
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 6; ++col) {
        const bool inside = row >= 2 && col >= 2 && col < 4;
        EXPECT_EQ(picture[row * 6 + col], inside ? 235 : 16) << row << "," << col;
      }
    }
    // Chroma of the white block stays neutral; the row of blocks it belongs to is row 1.
    const size_t chroma = 24;
    // Chroma starts after 6 * 4 = 24 luma bytes. The block in row 1, column 1 is at 24 + 6 + 2 =
    // 32 in nv12, whose chroma rows take 6 bytes, and at 24 + 3 + 1 = 28 in i420, where they take
    // 3.
    if (layout == PictureLayout::nv12) {
      EXPECT_EQ(picture[chroma + 6 + 2], 128);
    } else {
      EXPECT_EQ(picture[chroma + 3 + 1], 128);
    }
  }
}

TEST(PictureBytes, SidesAreBounded) {
  EXPECT_EQ(yuv_picture_bytes(1920, 1080).value(), 1920u * 1080 * 3 / 2);
  EXPECT_EQ(yuv_picture_bytes(8192, 8192).value(), size_t{8192} * 8192 * 3 / 2);
  EXPECT_EQ(bgra_picture_bytes(8192, 8192).value(), size_t{8192} * 8192 * 4);
  // Zero, more than 8192 and odd sides are refused; 1365x768 fails just for its odd width. The
  // huge pair is even, so the upper limit has to catch it.
  const struct {
    uint32_t w, h;
  } refused[] = {{0, 1080}, {1920, 0}, {8194, 2}, {2, 8194}, {0xFFFFFFFE, 0xFFFFFFFE}, {1365, 768}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    EXPECT_FALSE(yuv_picture_bytes(r.w, r.h));
  }
  EXPECT_FALSE(bgra_picture_bytes(8193, 1));
  EXPECT_EQ(yuv_picture_bytes(0xFFFFFFFE, 2).error().message(),
            "tamanho de imagem fora dos limites: 4294967294x2 (até 8192x8192)");
}

// Edges move outward to even numbers and are then held inside the picture: 5 to 15 becomes 4 to
// 16, and -3 to 5 becomes 0 to 6. Without any overlap the patch is the empty default.
TEST(PointerPatch, EvenEdgesClippedToThePicture) {
  const struct {
    const char* name;
    int32_t x, y;
    uint32_t w, h;
    PatchRect patch;
  } cases[] = {
      {"inside", 5, 7, 10, 10, {4, 6, 16, 18}},
      {"left of the picture", -3, 0, 8, 8, {0, 0, 6, 8}},
      {"below the picture", 10, 95, 8, 8, {10, 94, 18, 100}},
      {"wholly outside", -20, -20, 8, 8, {}},
      {"right of the picture", 120, 10, 8, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointer_patch(c.x, c.y, c.w, c.h, 100, 100), c.patch);
  }
}

TEST(BlendPointer, AlphaBlendAndClipping) {
  // A 4x1 pointer at x = -3: only its last column lands, on column 0 of the patch.
  PointerShape shape;
  shape.width = 4;
  shape.height = 1;
  shape.pixels = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 128};
  const PatchRect patch = pointer_patch(-3, 0, 4, 1, 10, 10);
  ASSERT_EQ(patch, (PatchRect{0, 0, 2, 2}));
  std::vector<uint8_t> pixels(2 * 2 * 4, 0);
  // Marks the fourth byte of each pixel, so that a write to it by the blending would be noticed.
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 7;
  blend_pointer(shape, -3, 0, patch, pixels);
  // (255*128 + 0*127 + 127) / 255 = 128; the fourth byte stays.
  EXPECT_EQ(pixels[0], 128);
  EXPECT_EQ(pixels[2], 128);
  EXPECT_EQ(pixels[3], 7);
  // Bytes 4 and 8 start the pixel to the right and the one below, which the pointer does not
  // reach.
  EXPECT_EQ(pixels[4], 0);
  EXPECT_EQ(pixels[8], 0);
}

}  // namespace
}  // namespace tovra::desk
