// Test pictures as a phone's screen arrives: a still picture of four coloured quarters (top left
// red, top right green, bottom left blue, bottom right white) encoded as H.264 access units in
// Annex B form (key frames carry the SPS and PPS), with libavcodec's H.264 encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tovra::test {

class H264Pattern {
 public:
  // Width and height even, at least 2.
  [[nodiscard]] static Result<std::unique_ptr<H264Pattern>> open(uint32_t width, uint32_t height);
  ~H264Pattern();
  H264Pattern(const H264Pattern&) = delete;
  H264Pattern& operator=(const H264Pattern&) = delete;

  // The next access unit: a key frame when asked (and for the first).
  [[nodiscard]] Result<std::vector<uint8_t>> next(bool key);

 private:
  H264Pattern() = default;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
};

// The quarter colours in 8-bit RGB, for checks of a shown picture.
inline constexpr uint32_t kPatternRed = 0xff0000;
inline constexpr uint32_t kPatternGreen = 0x00ff00;
inline constexpr uint32_t kPatternBlue = 0x0000ff;
inline constexpr uint32_t kPatternWhite = 0xffffff;

}  // namespace tovra::test
