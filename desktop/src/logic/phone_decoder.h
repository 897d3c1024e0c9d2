// One phone's video turned into pictures: the frames of its PhoneFrameQueue through libavcodec's
// H.264 decoder into 32-bit BGRX pictures (desk::VideoDecoder). A frame the decoder refuses drops
// the queue to the next key frame and starts a new decoder there. Decoder thread only, except
// `restart`, which any thread may call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desk/video_decoder.h"
#include "logic/phone_frames.h"

namespace tovra::shell {

class PhoneDecoder {
 public:
  // `ask_key_frame` is called (on the decoder thread) when the decoder's failure begins a gap.
  // `log` gets the decoder's failures.
  PhoneDecoder(std::shared_ptr<PhoneFrameQueue> frames, std::function<void()> ask_key_frame,
               std::function<void(const std::string&)> log);

  // Waits for frames until one gives a picture; none once the queue is closed.
  std::optional<desk::DeskPicture> next_picture();

  // A new session of the phone: the next frame goes to a new decoder.
  void restart() { restart_ = true; }

 private:
  void failed(const std::string& text);

  std::shared_ptr<PhoneFrameQueue> frames_;
  std::function<void()> ask_key_frame_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<desk::VideoDecoder> decoder_;
  std::atomic<bool> restart_{false};
};

}  // namespace tovra::shell
