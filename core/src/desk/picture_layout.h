// The pictures of the desk's video path: BGRA from the screen, 4:2:0 pictures for the encoder
// (NV12 for hardware encoders, planar I420 for software ones), and the bounds that every picture
// size from a peer, a stream header or a decoder must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/error.h"

namespace tovra::desk {

// The largest picture side accepted anywhere on the desk's video path.
inline constexpr uint32_t kMaxPictureSide = 8192;

enum class PictureLayout {
  nv12,  // luma plane, then one plane of interleaved U,V
  i420,  // luma plane, then the U plane, then the V plane
};

// Bytes of one 4:2:0 picture of an even size, width*height*3/2, computed in 64 bits; an error when
// a side is 0, odd or above kMaxPictureSide.
Result<size_t> yuv_picture_bytes(uint32_t width, uint32_t height);
// Bytes of one BGRA picture, width*height*4; an error when a side is 0 or above kMaxPictureSide.
Result<size_t> bgra_picture_bytes(uint32_t width, uint32_t height);

// A black picture in limited range: luma 16, chroma 128.
std::vector<uint8_t> black_yuv_picture(uint32_t width, uint32_t height);

// Writes the BGRA rectangle `width` x `height` (the source's rows `pitch` bytes apart) into the
// destination 4:2:0 picture of `dest_width` x `dest_height` at (x, y): BT.709 limited range, each
// chroma sample the mean of its 2x2 block. x, y, width and height must be even and the rectangle
// inside the picture; a programming error stops the process with its text.
void bgra_to_yuv(PictureLayout layout, std::span<const uint8_t> source, size_t pitch,
                 uint32_t width, uint32_t height, std::span<uint8_t> dest, uint32_t dest_width,
                 uint32_t dest_height, uint32_t x, uint32_t y);

// The pointer image drawn into a captured picture: straight (not premultiplied) BGRA rows.
struct PointerShape {
  std::vector<uint8_t> pixels;  // width*4 bytes per row
  uint32_t width = 0;
  uint32_t height = 0;
};

// The even-aligned rectangle of the picture that a pointer at (left, top) touches, clipped to the
// picture; empty (right <= left or bottom <= top) when it touches nothing.
struct PatchRect {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const PatchRect&) const = default;
};
PatchRect pointer_patch(int32_t pointer_x, int32_t pointer_y, uint32_t shape_width,
                        uint32_t shape_height, uint32_t width, uint32_t height);

// Blends the pointer over a BGRA patch (packed rows of the patch's width) whose top-left corner
// is (patch.left, patch.top) of the picture: channel = (shape*A + target*(255-A) + 127) / 255;
// each target pixel's fourth byte is left alone.
void blend_pointer(const PointerShape& shape, int32_t pointer_x, int32_t pointer_y,
                   const PatchRect& patch, std::span<uint8_t> patch_pixels);

}  // namespace tovra::desk
