// The desk viewer's video decoder: libavcodec's HEVC (or H.264) decoder in low-delay mode, fed one
// access unit at a time without time stamps, and the conversion of its newest picture to the
// window's 32-bit BGRX picture with libswscale (BT.709 limited range to full-range RGB).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/error.h"

namespace tovra::desk {

// A picture for the desk window: width*4 bytes per row, rows top to bottom, no padding, bytes
// blue, green, red, 255.
struct DeskPicture {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Whether libavcodec here has a decoder for H.264 (true) or HEVC (false).
bool have_video_decoder(bool h264);

class VideoDecoder {
 public:
  // `width` and `height` are the size the stream announced (each at most kMaxPictureSide); the
  // decoder follows the size of the pictures themselves.
  [[nodiscard]] static Result<std::unique_ptr<VideoDecoder>> open(bool h264, uint32_t width,
                                                                  uint32_t height);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one access unit: true when it gave a picture (the newest is kept, an older one not
  // yet converted is dropped and counted), false when it gave none. An error for a unit the
  // decoder refuses or fails on (the caller then asks for a keyframe).
  [[nodiscard]] Result<bool> feed(std::span<const uint8_t> access_unit);
  // Converts the newest decoded picture; an error when there is none or its size is out of
  // bounds.
  [[nodiscard]] Result<DeskPicture> picture();
  // Pictures decoded and dropped for a newer one before they were converted.
  uint32_t take_skipped();

 private:
  struct Av;
  VideoDecoder() = default;
  std::unique_ptr<Av> av_;
  bool have_picture_ = false;
  uint32_t skipped_ = 0;
};

}  // namespace tovra::desk
