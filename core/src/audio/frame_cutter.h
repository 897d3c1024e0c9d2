// The sender's path from capture blocks to 10-ms frames: linear resampling from the capture rate
// to 48 kHz, then an accumulator cut into 480-frame stereo frames, each with its frame number and
// the capture time of its first sample. A block that comes more than 30 ms after the one before
// it ended (a gap in the capture) drops the half-filled frame and moves the frame number on by the
// whole 10-ms frames missed, so the listener sees a gap rather than shifted sound. Every block
// places the samples still held from earlier blocks by its own capture time, so stamps follow the
// capture clock whatever the block sizes. One thread (the send loop's).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tovra {

class FrameCutter {
 public:
  // `capture_rate` must be usable (check_device_rate).
  explicit FrameCutter(uint32_t capture_rate);

  // One whole 10-ms frame: 960 interleaved stereo samples at 48 kHz.
  using Emit = std::function<bool(uint32_t seq, uint64_t ts, std::span<const float> frame)>;

  // Takes one block (interleaved stereo at the capture rate, captured at `capture_time_us`) and
  // emits every frame it completes, in order; stops and returns false as soon as `emit` does.
  bool push(std::span<const float> block, uint64_t capture_time_us, const Emit& emit);

  uint32_t seq() const { return seq_; }

 private:
  uint32_t capture_rate_;
  double ratio_;
  std::vector<float> pending_;  // resampler input not yet consumed, stereo
  double position_ = 0;
  std::vector<float> accumulator_;
  std::vector<float> resampled_;
  uint32_t seq_ = 0;
  uint64_t frame_ts_ = 0;
  uint64_t expected_ = 0;
  bool seen_ = false;
};

}  // namespace tovra
