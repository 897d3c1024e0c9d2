// Collects the fragments of each frame and hands complete frames on strictly in frame-number
// order. When a frame stays incomplete, or a gap stays open, longer than the timeout, it gives up
// in-order delivery and waits for the next complete keyframe (resync), dropping what came before
// it; frames that wait four timeouts are dropped even before one comes. Starts in resync, so the
// first frame handed on is a keyframe. Receive thread only; no locking.
//
// A frame's storage grows with the fragments that really arrived, whatever count they claim: the
// payloads are appended in arrival order to one buffer (grown by doubling, never past what the
// claimed count could fill), and a finished frame whose fragments came in order is that buffer.
// What pending frames hold is capped, in frames and in bytes: past a cap the frames that waited
// longest are dropped (and in-order delivery gives way to a keyframe), so a host that claims
// large frames and never completes them holds only what it sent, within a few frames' worth.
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

  // At most this many frames wait at once: a few times what 480 ms of a fast stream holds.
  static constexpr size_t PENDING_FRAMES_MAX = 128;
  // At most this many bytes are held for pending frames: four frames of the largest size, with
  // their tables.
  static constexpr size_t PENDING_BYTES_MAX = 4 * (FRAME_BYTES_MAX + 64 * 1024);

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
  // Whether part of a keyframe is waiting: one is on its way, and asking for another would only
  // put a second behind it.
  bool keyframe_arriving() const;
  uint32_t next_frame() const { return next_frame_; }
  size_t pending() const { return frames_.size(); }
  // Bytes the pending frames hold: their buffers and tables, as allocated.
  size_t held_bytes() const { return held_; }
  // Frames dropped because a cap was reached.
  uint64_t capped_frames() const { return capped_; }

 private:
  // Where one received fragment lies in its frame's buffer.
  struct Piece {
    uint32_t offset = 0;
    uint16_t index = 0;
    uint16_t length = 0;
  };

  struct FrameSlot {
    std::vector<uint8_t> bytes;  // payloads in arrival order
    std::vector<Piece> pieces;   // one per received fragment, in arrival order
    std::vector<uint64_t> have;  // one bit per index
    uint16_t count = 0;
    bool keyframe = false;
    bool in_order = true;  // every piece so far came right after the one before
    uint64_t capture_us = 0;
    Instant first_arrival;

    bool complete() const { return pieces.size() == count; }
    size_t held() const {
      return bytes.capacity() + pieces.capacity() * sizeof(Piece) +
             have.capacity() * sizeof(uint64_t);
    }
  };
  using Slots = std::map<uint32_t, FrameSlot>;

  static AssembledFrame finish(uint32_t number, FrameSlot& slot);
  // Stores the fragment in its slot; false when it is a second copy of its index.
  bool store(FrameSlot& slot, const FrameFragment& fragment);
  Slots::iterator drop(Slots::iterator frame);
  // Drops the frames that waited longest, other than `keep`, until at most `frames` are pending
  // and their bytes are within PENDING_BYTES_MAX.
  void make_room(size_t frames, Slots::const_iterator keep);

  Duration timeout_;
  Slots frames_;
  size_t held_ = 0;
  uint64_t capped_ = 0;
  uint32_t next_frame_ = 0;
  bool resync_ = true;
};

}  // namespace tovra::desk
