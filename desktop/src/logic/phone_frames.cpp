/*
 * Passes encoded frames between two threads under one mutex, dropping instead of waiting when
 * full. `waiting_for_key_` decides whether a frame is refused, while `gap_reported_` limits the
 * report to one per gap. A key frame passing through push clears both.
 */
#include "logic/phone_frames.h"

#include <algorithm>

namespace tovra::shell {

bool is_key_frame(std::span<const uint8_t> message) {
  return message.size() > kPhoneFrameHeader && (message[0] & 1) != 0;
}

std::span<const uint8_t> access_unit_of(std::span<const uint8_t> message) {
  if (message.size() <= kPhoneFrameHeader) return {};
  return message.subspan(kPhoneFrameHeader);
}

// The caller must already hold the mutex, which is not recursive.
bool PhoneFrameQueue::begin_gap() {
  waiting_for_key_ = true;
  if (gap_reported_) return false;
  gap_reported_ = true;
  return true;
}

PhoneFrameQueue::Push PhoneFrameQueue::push(std::vector<uint8_t> message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::closed;
    if (message.size() <= kPhoneFrameHeader) return Push::dropped;
    bool key = is_key_frame(message);
    if (!key) {
      if (waiting_for_key_) return begin_gap() ? Push::gap_started : Push::dropped;
      // The frames already queued stay, since they can still be decoded; only the newcomer is
      // lost.
      if (frames_.size() >= capacity_) return begin_gap() ? Push::gap_started : Push::dropped;
    } else {
      waiting_for_key_ = false;
      gap_reported_ = false;
      if (frames_.size() >= capacity_) frames_.clear();
    }
    frames_.push_back(std::move(message));
  }
  ready_.notify_one();
  return Push::queued;
}

std::optional<std::vector<uint8_t>> PhoneFrameQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !frames_.empty() || closed_; });
  // Closing wins over anything queued, so a closed queue never hands out a frame.
  if (closed_) return std::nullopt;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool PhoneFrameQueue::restart_at_key_frame() {
  std::lock_guard lock(mutex_);
  auto key = std::ranges::find_if(frames_, [](const auto& frame) { return is_key_frame(frame); });
  // Without a key frame in the queue, `key` is the end and everything goes.
  frames_.erase(frames_.begin(), key);
  // A key frame queued already is where the decoder starts again.
  if (!frames_.empty()) return false;
  return begin_gap();
}

void PhoneFrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
  }
  ready_.notify_all();
}

size_t PhoneFrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace tovra::shell
