// The desk host's picture source: the capture of one monitor and the HEVC encoder joined into the
// one object that the sender loop drives once per frame. Each step captures the monitor into the
// encoder's 4:2:0 picture, stamps it with the wall-clock time, retunes the encoder when the rate
// target moved by 3 % or more, and hands the picture over, asking for a keyframe when told to.
// The encoded frames come out on the frame queue given at opening.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desk/hevc_encoder.h"
#include "desk/x11_shm_capture.h"
#include "kit/clock.h"
#include "kit/error.h"

namespace tovra::desk {

// Whether a new target is far enough from the last rate set to retune the encoder: it differs
// and |target - kbps| * 100 >= kbps * 3.
bool retune_wanted(uint32_t kbps, uint32_t target);

// The rate a desk starts at: the smaller of 20000 and the larger of `max_kbps` and 2000.
uint32_t start_kbps(uint32_t max_kbps);

class PictureSource final : public FrameSource {
 public:
  // Opens the capture of `monitor` and an encoder for its picture size; the first steps encode a
  // black picture until the capture has an image.
  [[nodiscard]] static Result<std::unique_ptr<PictureSource>> open(
      uint32_t monitor, uint32_t fps, uint32_t kbps, std::shared_ptr<FrameQueue> frames_out,
      const std::string& display_name = {}, Clock& clock = SystemClock::instance());

  // One frame: capture, convert when changed, submit (the previous picture again when nothing
  // changed). An error of the capture or the encoder comes back after a pause of 150 ms.
  [[nodiscard]] Status encode_step(uint32_t target_kbps, bool force_keyframe) override;

  uint32_t width() const { return capture_->width(); }
  uint32_t height() const { return capture_->height(); }
  const Rect& bounds() const { return capture_->bounds(); }
  uint32_t fps() const { return fps_; }
  uint32_t kbps() const { return kbps_; }
  const HevcEncoder& encoder() const { return *encoder_; }
  // Per-step milliseconds of the last step: capture and conversion, hand-over.
  double last_capture_ms() const { return last_capture_ms_; }

 private:
  PictureSource(Clock& clock) : clock_(clock) {}
  void statistics_line();
  Clock& clock_;
  std::unique_ptr<MonitorCapture> capture_;
  std::unique_ptr<HevcEncoder> encoder_;
  std::vector<uint8_t> picture_;
  Clock::Steady::time_point last_stats_;
  uint32_t fps_ = 30;
  uint32_t kbps_ = 0;
  uint32_t steps_ = 0;
  double last_capture_ms_ = 0;
};

}  // namespace tovra::desk
