/*
 * Pops frames on the decoder thread and feeds their access units to a decoder opened on first
 * need. A failure in opening, feeding or fetching ends in `failed`, which drops the decoder and
 * moves the queue on to a key frame. The loop then carries on with a new decoder.
 */
#include "logic/phone_decoder.h"

namespace tovra::shell {

namespace {

// The size a decoder is opened with; it follows the pictures themselves.
constexpr uint32_t kOpeningWidth = 720, kOpeningHeight = 1280;

}  // namespace

PhoneDecoder::PhoneDecoder(std::shared_ptr<PhoneFrameQueue> frames,
                           std::function<void()> ask_key_frame,
                           std::function<void(const std::string&)> log)
    : frames_(std::move(frames)), ask_key_frame_(std::move(ask_key_frame)), log_(std::move(log)) {}

void PhoneDecoder::failed(const std::string& text) {
  if (log_) log_(text);
  decoder_.reset();
  if (frames_->restart_at_key_frame() && ask_key_frame_) ask_key_frame_();
}

std::optional<desk::DeskPicture> PhoneDecoder::next_picture() {
  while (auto frame = frames_->pop()) {
    // Checked after the wait, since a restart may arrive during it; exchange reads and clears the
    // flag in one step, so no request is lost.
    if (restart_.exchange(false)) decoder_.reset();
    if (!decoder_) {
      auto opened = desk::VideoDecoder::open(true, kOpeningWidth, kOpeningHeight);
      if (!opened) {
        failed(opened.error().chain());
        continue;
      }
      decoder_ = std::move(*opened);
    }
    auto fed = decoder_->feed(access_unit_of(*frame));
    if (!fed) {
      failed(fed.error().chain());
      continue;
    }
    if (!*fed) continue;
    auto picture = decoder_->picture();
    if (!picture) {
      failed(picture.error().chain());
      continue;
    }
    return std::move(*picture);
  }
  return std::nullopt;
}

}  // namespace tovra::shell
