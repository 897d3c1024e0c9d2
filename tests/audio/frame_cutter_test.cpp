#include "audio/frame_cutter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovra {
namespace {

struct Frame {
  uint32_t seq;
  uint64_t ts;
  std::vector<float> samples;
};

struct Cut {
  FrameCutter cutter;
  std::vector<Frame> frames;
  explicit Cut(uint32_t rate) : cutter(rate) {}
  void push(const std::vector<float>& block, uint64_t t) {
    cutter.push(block, t, [&](uint32_t seq, uint64_t ts, std::span<const float> frame) {
      frames.push_back({seq, ts, {frame.begin(), frame.end()}});
      return true;
    });
  }
};

// `frames` stereo frames whose left sample counts up from `first` and right is its negative.
std::vector<float> ramp(size_t frames, float first) {
  std::vector<float> out;
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(first + static_cast<float>(i));
    out.push_back(-(first + static_cast<float>(i)));
  }
  return out;
}

TEST(FrameCutter, At48kHzBlocksAreCutUnchangedIntoNumberedFrames) {
  Cut cut(48000);
  // 300-frame blocks (6.25 ms each) back to back from t = 1 s.
  for (int i = 0; i < 4; ++i) cut.push(ramp(300, 300.0f * i), 1'000'000 + 6'250 * i);
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0].seq, 0u);
  EXPECT_EQ(cut.frames[0].ts, 1'000'000u);
  EXPECT_EQ(cut.frames[1].seq, 1u);
  EXPECT_EQ(cut.frames[1].ts, 1'010'000u);
  EXPECT_EQ(cut.frames[0].samples, ramp(480, 0));
  EXPECT_EQ(cut.frames[1].samples, ramp(480, 480));
}

TEST(FrameCutter, At44kHzFramesStillCarry480StereoFramesAt48kHz) {
  Cut cut(44100);
  const std::vector<float> level(441 * 2, 0.25f);
  for (int i = 0; i < 20; ++i) cut.push(level, 5'000'000 + 10'000 * i);
  // 200 ms of capture gives about 20 frames; the resampler holds back at most one input frame.
  ASSERT_GE(cut.frames.size(), 19u);
  for (size_t i = 0; i < cut.frames.size(); ++i) {
    EXPECT_EQ(cut.frames[i].seq, i);
    EXPECT_EQ(cut.frames[i].samples, std::vector<float>(960, 0.25f));
  }
}

TEST(FrameCutter, ACaptureGapDropsTheHalfFrameAndSkipsTheMissedNumbers) {
  Cut cut(48000);
  cut.push(ramp(630, 0), 1'000'000);  // one frame out, 150 frames (300 samples) waiting
  ASSERT_EQ(cut.frames.size(), 1u);
  // Expected next at 1'013'125 µs; this block comes 50 ms after that.
  cut.push(ramp(480, 1000), 1'063'125);
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[1].seq, 1u + 5u);
  EXPECT_EQ(cut.frames[1].ts, 1'063'125u);
  EXPECT_EQ(cut.frames[1].samples, ramp(480, 1000));
  // A block a little late (within 30 ms) keeps the numbering.
  cut.push(ramp(480, 0), 1'073'125 + 20'000);
  ASSERT_EQ(cut.frames.size(), 3u);
  EXPECT_EQ(cut.frames[2].seq, 7u);
}

}  // namespace
}  // namespace tovra
