// The desk host's HEVC encoder: an encoder of libavcodec chosen by name (TOVRA_ENCODER; hardware
// encoders first, the software libx265 last), set up so that every picture gives its own access
// unit at once (no frame threads, no B-frames, no look-ahead), at a constant bitrate with a
// buffer of about four pictures, keyframes only when asked.
//
// Pictures go in on the caller's thread (`submit`) into a slot of one pending picture: a newer
// picture replaces one the encoder has not taken yet, so the encoder never falls more than one
// picture behind the capture. The encoder's own thread takes the slot, encodes it, rewrites the
// access unit with its parameter sets and sends it on the frame queue as an EncodedFrame. A fatal
// error of that thread, or an encoder that stops returning frames, fails the next `submit`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desk/picture_layout.h"
#include "desk/stream_sender.h"
#include "kit/error.h"

namespace tovra::desk {

struct EncoderStats {
  uint64_t bytes = 0;      // bytes of access units sent
  uint64_t largest = 0;    // largest access unit
  uint64_t delay_us = 0;   // sum of capture-to-output delays
  uint64_t encode_us = 0;  // sum of the encoder's own time per picture
  uint32_t frames = 0;
  uint32_t keyframes = 0;
  uint32_t replaced = 0;  // pending pictures replaced by newer ones
  uint32_t lost = 0;      // accepted pictures that never came out
  uint32_t retunes = 0;   // rate changes put in force (each by opening the encoder again)
};

// The HEVC encoders this libavcodec offers, in the order they are tried: hardware ones first.
std::vector<std::string> hevc_encoder_names();

// The x265 parameters for one picture in, one access unit out, with `pools` worker threads.
std::string x265_params(unsigned pools);

// kbps*1000 in 32 bits, saturated.
uint32_t bits_per_second(uint32_t kbps);

// The encoder's rate buffer (VBV) in bits: about four pictures at `kbps`.
int64_t vbv_buffer_bits(uint32_t kbps, uint32_t fps);

// Whether an encoder should be opened again for a new rate now: the wanted rate differs and this
// picture is a key picture anyway; or it differs by REOPEN_MIN_CHANGE_PERCENT or more and either
// the last reopening is REOPEN_SPACING ago or it is a cut of REOPEN_URGENT_CUT_PERCENT or more.
bool reopen_due(uint32_t in_force, uint32_t wanted, bool key_anyway,
                std::chrono::steady_clock::duration since_reopen);

class HevcEncoder {
 public:
  struct Shared;
  static constexpr uint32_t REOPEN_MIN_CHANGE_PERCENT = 15;
  static constexpr uint32_t REOPEN_URGENT_CUT_PERCENT = 30;
  static constexpr auto REOPEN_SPACING = std::chrono::seconds(1);
  // Opens the first encoder that TOVRA_ENCODER lets through (the value is looked for in the
  // names, case-insensitively; unset or empty lets all through) for pictures of width x height.
  [[nodiscard]] static Result<std::unique_ptr<HevcEncoder>> open(
      uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
      std::shared_ptr<FrameQueue> frames_out);
  ~HevcEncoder();
  HevcEncoder(const HevcEncoder&) = delete;
  HevcEncoder& operator=(const HevcEncoder&) = delete;

  const std::string& name() const { return name_; }
  // The picture layout this encoder takes.
  PictureLayout layout() const { return layout_; }
  size_t image_size() const { return image_size_; }

  // Hands a picture over (copied); `key` asks for a keyframe (it survives a replacement).
  [[nodiscard]] Status submit(std::span<const uint8_t> picture, uint64_t capture_us, bool key);
  // The statistics since the last call (zeroed).
  EncoderStats take_stats();
  // Asks the encoder for another bitrate. It takes effect at the next picture that reopen_due
  // allows: the encoder is opened again at the new rate and starts on a key picture.
  void set_bitrate(uint32_t kbps);

 private:
  HevcEncoder() = default;
  std::string name_;
  PictureLayout layout_ = PictureLayout::i420;
  size_t image_size_ = 0;
  std::chrono::steady_clock::time_point last_submit_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovra::desk
