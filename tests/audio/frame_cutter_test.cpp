#include "audio/frame_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Capture times as a sound server gives them at the start of a capture (seen on PulseAudio): its
// first readings of the capture latency run about 650 ms long, then come down to the truth over
// about as long, block by block, without a jump. The listener's delay figure is its play time
// minus the frame's stamp, so a stamp that kept the early error would add it to the figure for the
// whole session.
uint64_t settling_capture_time(uint64_t true_us, uint64_t start_us) {
  const uint64_t since = true_us - start_us;
  const uint64_t error = since < 600'000     ? 650'000
                         : since < 1'250'000 ? 650'000 - (since - 600'000)
                                             : 0;
  return true_us - error;
}

TEST(FrameCutter, StampsFollowACaptureClockThatSettlesAfterTheStart) {
  struct Case {
    uint32_t rate;
    size_t block_frames;  // blocks that do (480) and do not fill whole 10-ms frames
    int64_t noise_us;     // capture times off by up to this much, both ways, block by block
  };
  for (const Case& c :
       {Case{48000, 480, 0}, Case{48000, 512, 0}, Case{48000, 367, 0}, Case{44100, 441, 0},
        Case{44100, 512, 0}, Case{48000, 367, 4000}, Case{48000, 120, 4000}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, blocks of " << c.block_frames << ", noise "
                                    << c.noise_us << " µs");
    Cut cut(c.rate);
    const uint64_t start = 2'000'000;
    const std::vector<float> level(c.block_frames * 2, 0.25f);
    uint64_t frames = 0;
    for (int64_t block = 0; frames * 1'000'000 / c.rate < 3'000'000; ++block) {
      const uint64_t true_us = start + frames * 1'000'000 / c.rate;
      const int64_t noise = (block % 3 - 1) * c.noise_us;  // -n, 0, +n, -n, ...
      cut.push(level, static_cast<uint64_t>(
                          static_cast<int64_t>(settling_capture_time(true_us, start)) + noise));
      frames += c.block_frames;
    }
    // No gap: the numbers run on, one per 10 ms of sound.
    ASSERT_GE(cut.frames.size(), 290u);
    for (size_t i = 0; i < cut.frames.size(); ++i) ASSERT_EQ(cut.frames[i].seq, i);
    // Once the clock has settled, each frame is stamped with the true capture time of its first
    // sample (frame n starts n × 10 ms after the capture began), within the clock's own noise and
    // without leaning either way.
    std::vector<double> errors;
    for (size_t i = 150; i < cut.frames.size(); ++i) {
      const double error_ms =
          (static_cast<double>(cut.frames[i].ts) - static_cast<double>(start + i * 10'000)) /
          1000.0;
      ASSERT_NEAR(error_ms, 0.0, 0.5 + static_cast<double>(c.noise_us) / 1000.0) << "frame " << i;
      errors.push_back(error_ms);
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_NEAR(errors[errors.size() / 2], 0.0, 0.5);
  }
}

}  // namespace
}  // namespace tovra
