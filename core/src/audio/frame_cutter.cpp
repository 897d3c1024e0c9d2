#include "audio/frame_cutter.h"

#include <cmath>

namespace tovra {

namespace {

constexpr size_t kFrameSamples = 960;
constexpr uint64_t kFrameUs = 10'000;
constexpr uint64_t kGapUs = 30'000;

}  // namespace

FrameCutter::FrameCutter(uint32_t capture_rate)
    : capture_rate_(capture_rate), ratio_(static_cast<double>(capture_rate) / 48000.0) {}

bool FrameCutter::push(std::span<const float> block, uint64_t capture_time_us, const Emit& emit) {
  const size_t frames = block.size() / 2;
  std::span<const float> samples = block.first(frames * 2);
  if (std::abs(ratio_ - 1.0) >= 1e-9) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const size_t pending_frames = pending_.size() / 2;
    resampled_.clear();
    for (;;) {
      const auto j = static_cast<size_t>(position_);
      const size_t k = j + 1;
      if (k >= pending_frames) break;
      const double fraction = position_ - static_cast<double>(j);
      for (size_t channel = 0; channel < 2; ++channel) {
        const float a = pending_[j * 2 + channel];
        const float b = pending_[k * 2 + channel];
        resampled_.push_back(static_cast<float>(a + (b - a) * fraction));
      }
      position_ += ratio_;
    }
    const auto consumed = std::min(static_cast<size_t>(position_), pending_frames);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * 2));
    position_ -= static_cast<double>(consumed);
    samples = resampled_;
  }

  if (seen_ && capture_time_us > expected_ && capture_time_us - expected_ > kGapUs) {
    seq_ += static_cast<uint32_t>((capture_time_us - expected_) / kFrameUs);
    accumulator_.clear();
    frame_ts_ = capture_time_us;
  } else {
    // Frames cut from samples held over from earlier blocks are placed by this block's capture
    // time too, not only by the one of the block they came from: a capture clock that settles
    // after the start (the sound server's first readings of its latency run hundreds of ms long
    // and come down over about a second, without a jump) would otherwise leave every later frame
    // stamped with the first error whenever the blocks do not fill whole frames.
    const uint64_t held_us = accumulator_.size() / 2 * 1'000'000 / 48000;
    frame_ts_ = capture_time_us > held_us ? capture_time_us - held_us : 0;
  }
  expected_ = capture_time_us + frames * 1'000'000 / capture_rate_;
  seen_ = true;

  accumulator_.insert(accumulator_.end(), samples.begin(), samples.end());
  size_t taken = 0;
  bool going = true;
  while (going && accumulator_.size() - taken >= kFrameSamples) {
    going =
        emit(seq_, frame_ts_, std::span<const float>(accumulator_).subspan(taken, kFrameSamples));
    taken += kFrameSamples;
    seq_ += 1;
    frame_ts_ += kFrameUs;
  }
  accumulator_.erase(accumulator_.begin(),
                     accumulator_.begin() + static_cast<std::ptrdiff_t>(taken));
  return going;
}

}  // namespace tovra
