// Collects the fragments of each frame and hands complete frames on strictly in frame-number
// order. When a frame stays incomplete, or a gap stays open, longer than the timeout, it gives up
// in-order delivery and waits for the next complete keyframe (resync), dropping what came before
// it; frames that wait four timeouts are dropped even before one comes. Starts in resync, so the
// first frame handed on is a keyframe. Receive thread only; no locking.
//
// A frame's slot takes one buffer of count x 1150 bytes when its first fragment arrives; fragments
// are copied into it at their place, and the finished frame is that buffer, closed up: nothing is
// allocated per fragment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "desk/stream_packet.h"

namespace tovra::desk {

struct AssembledFrame {
  std::vector<uint8_t> bytes;
  uint64_t capture_us = 0;
  uint32_t frame = 0;
  bool keyframe = false;
};

class FrameAssembler {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit FrameAssembler(Duration timeout) : timeout_(timeout) {}

  // Stores one fragment and appends the frames that became ready to `out`. Refuses (changes
  // nothing) a count of 0 or above 4096, an index not below the count, and, outside resync, a frame
  // already handed on or skipped; drops a second copy of an index and a fragment whose count
  // differs from its frame's.
  void add_fragment(const FrameFragment& fragment, Instant now, std::vector<AssembledFrame>& out);
  // Applies the time rules and appends the frames that became ready to `out`.
  void expire_frames(Instant now, std::vector<AssembledFrame>& out);
  // Appends the frames ready now, in order.
  void release_frames(std::vector<AssembledFrame>& out);

  // Gives up in-order delivery at once: the receiver calls this when it had to drop a frame it
  // could not hand to the decoder, so that the decoder restarts on a keyframe.
  void force_resync() { resync_ = true; }

  bool resync() const { return resync_; }
  uint32_t next_frame() const { return next_frame_; }
  size_t pending() const { return frames_.size(); }

 private:
  static constexpr uint16_t EMPTY = 0xffff;

  struct FrameSlot {
    std::vector<uint8_t> bytes;     // count x FRAGMENT_PAYLOAD_MAX
    std::vector<uint16_t> lengths;  // per index; EMPTY until its fragment arrived
    uint16_t received = 0;
    uint16_t count = 0;
    bool keyframe = false;
    uint64_t capture_us = 0;
    Instant first_arrival;

    bool complete() const { return received == count; }
  };

  static AssembledFrame finish(uint32_t number, FrameSlot& slot);

  Duration timeout_;
  std::map<uint32_t, FrameSlot> frames_;
  uint32_t next_frame_ = 0;
  bool resync_ = true;
};

}  // namespace tovra::desk
