// The video of one phone on its way from the phone's connection thread to the window's decoder
// thread: a bounded queue that never makes the connection wait. A frame that follows a dropped one
// cannot be decoded, so when the queue is full, and after the decoder asks for a fresh start,
// frames are dropped until the next key frame; the caller learns once per such gap that it began,
// to ask the phone for a key frame. Until the first key frame every frame is dropped. Safe to share
// between threads (hold it in a std::shared_ptr); either side may close it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tovra::shell {

// The phone's video data message: a flags byte (bit 0: key frame), 8 bytes the computer does not
// read, then one H.264 access unit.
constexpr size_t kPhoneFrameHeader = 9;
bool is_key_frame(std::span<const uint8_t> message);
// The access unit of a message longer than the header; empty otherwise.
std::span<const uint8_t> access_unit_of(std::span<const uint8_t> message);

class PhoneFrameQueue {
 public:
  enum class Push {
    queued,
    dropped,      // waiting for a key frame, or no picture in it
    gap_started,  // dropped, and from now on until the next key frame
    closed,
  };

  explicit PhoneFrameQueue(size_t capacity) : capacity_(capacity) {}

  // Takes over one message; never waits. A key frame that finds the queue full replaces what is
  // queued (nothing before it is needed any more).
  Push push(std::vector<uint8_t> message);

  // Waits for the next frame; none once the queue is closed.
  std::optional<std::vector<uint8_t>> pop();

  // The decoder could not use what it got: everything up to the next key frame is dropped, queued
  // or still to come. True when this begins a gap (the phone should then be asked for a key frame);
  // false when a key frame is queued already or a gap is under way.
  bool restart_at_key_frame();

  void close();
  size_t size() const;

 private:
  // Starts a gap unless one is under way; true when it started now.
  bool begin_gap();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> frames_;
  bool waiting_for_key_ = true;
  bool gap_reported_ = false;
  bool closed_ = false;
};

}  // namespace tovra::shell
