/*
 * Turns fragments arriving in any order into whole frames. add_fragment files each payload in the
 * map slot of its frame number through store; release_frames then takes complete frames off the
 * map, has finish join their payloads and appends them to the caller's list. expire_frames has to
 * be called as time passes, because a gap is given up on only there or when a cap is hit. held_
 * must equal the sum of held() over the slots, so whatever grows or removes a slot also adjusts
 * it.
 */
#include "desk/frame_assembler.h"

#include <algorithm>
#include <cstring>

namespace tovra::desk {

namespace {

FrameAssembler::Duration waited(FrameAssembler::Instant now, FrameAssembler::Instant then) {
  return now > then ? now - then : FrameAssembler::Duration::zero();
}

// The capacity to grow to for `needed` elements: double what is there, but never past `most`.
size_t grown(size_t capacity, size_t needed, size_t most) {
  // With capacity 8, needed 9 and most 12, doubling gives 16 and the cap brings it to 12.
  return std::min(most, std::max(needed, 2 * capacity));
}

}  // namespace

void FrameAssembler::add_fragment(const FrameFragment& fragment, Instant now,
                                  std::vector<AssembledFrame>& out) {
  const FragmentHeader& header = fragment.header;
  // During resync older numbers pass too, since the restart may be at whichever keyframe
  // completes.
  if (header.count == 0 || header.count > FRAGMENTS_PER_FRAME_MAX || header.index >= header.count ||
      fragment.payload.size() > FRAGMENT_PAYLOAD_MAX || (!resync_ && header.frame < next_frame_)) {
    return;
  }
  auto it = frames_.find(header.frame);
  if (it == frames_.end()) {
    // Runs before the insertion, so the new frame brings the map to PENDING_FRAMES_MAX at most.
    make_room(PENDING_FRAMES_MAX - 1, frames_.end());
    it = frames_.try_emplace(header.frame).first;
    FrameSlot& slot = it->second;
    // Rounds up to whole words: a count of 65 needs two.
    slot.have.assign((size_t{header.count} + 63) / 64, 0);
    slot.count = header.count;
    slot.keyframe = header.keyframe;
    slot.capture_us = header.capture_us;
    slot.first_arrival = now;
    held_ += slot.held();
  }
  FrameSlot& slot = it->second;
  if (slot.count != header.count) return;
  const size_t before = slot.held();
  if (!store(slot, fragment)) return;
  held_ += slot.held() - before;
  // Sparing this frame keeps `it` valid and its fresh fragment stored.
  if (held_ > PENDING_BYTES_MAX) make_room(PENDING_FRAMES_MAX, it);
  release_frames(out);
}

bool FrameAssembler::store(FrameSlot& slot, const FrameFragment& fragment) {
  const size_t index = fragment.header.index;
  // Index 70 is bit 6 of word 1.
  uint64_t& word = slot.have[index / 64];
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (word & bit) return false;
  const size_t length = fragment.payload.size();
  if (slot.bytes.size() + length > slot.bytes.capacity()) {
    slot.bytes.reserve(grown(slot.bytes.capacity(), slot.bytes.size() + length,
                             size_t{slot.count} * FRAGMENT_PAYLOAD_MAX));
  }
  if (slot.pieces.size() == slot.pieces.capacity()) {
    slot.pieces.reserve(grown(slot.pieces.capacity(), slot.pieces.size() + 1, slot.count));
  }
  // Has to precede the push_back, while back() is still the previous piece. Arrivals 0, 1, 3 clear
  // the flag at 3, and it stays cleared even if 2 follows.
  slot.in_order =
      slot.in_order && (slot.pieces.empty() ? index == 0 : slot.pieces.back().index + 1u == index);
  // The offset is the buffer's size before this payload is appended.
  slot.pieces.push_back(Piece{static_cast<uint32_t>(slot.bytes.size()),
                              static_cast<uint16_t>(index), static_cast<uint16_t>(length)});
  slot.bytes.insert(slot.bytes.end(), fragment.payload.begin(), fragment.payload.end());
  word |= bit;
  return true;
}

AssembledFrame FrameAssembler::finish(uint32_t number, FrameSlot& slot) {
  AssembledFrame frame{{}, slot.capture_us, number, slot.keyframe};
  if (slot.in_order) {
    // Every fragment came after the one before it: the buffer is the frame.
    frame.bytes = std::move(slot.bytes);
    return frame;
  }
  std::sort(slot.pieces.begin(), slot.pieces.end(),
            [](const Piece& a, const Piece& b) { return a.index < b.index; });
  frame.bytes.resize(slot.bytes.size());
  size_t length = 0;
  for (const Piece& piece : slot.pieces) {
    std::memcpy(frame.bytes.data() + length, slot.bytes.data() + piece.offset, piece.length);
    length += piece.length;
  }
  return frame;
}

FrameAssembler::Slots::iterator FrameAssembler::drop(Slots::iterator frame) {
  held_ -= frame->second.held();
  return frames_.erase(frame);
}

void FrameAssembler::make_room(size_t frames, Slots::const_iterator keep) {
  while (frames_.size() > frames || held_ > PENDING_BYTES_MAX) {
    auto oldest = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it == keep) continue;
      // On equal arrival times the lower frame number goes first.
      if (oldest == frames_.end() || it->second.first_arrival < oldest->second.first_arrival) {
        oldest = it;
      }
    }
    // Only `keep` is left, so it stays even if it alone exceeds the byte cap.
    if (oldest == frames_.end()) return;
    drop(oldest);
    ++capped_;
    // A frame dropped before it was handed on leaves a gap that only a keyframe closes.
    resync_ = true;
  }
}

void FrameAssembler::release_frames(std::vector<AssembledFrame>& out) {
  for (;;) {
    if (resync_) {
      // The map is sorted by number, so this finds the lowest complete keyframe; later frames stay
      // and may follow it out.
      auto key = std::find_if(frames_.begin(), frames_.end(), [](const auto& entry) {
        return entry.second.keyframe && entry.second.complete();
      });
      if (key == frames_.end()) return;
      next_frame_ = key->first;
      for (auto it = frames_.begin(); it != key;) it = drop(it);
      resync_ = false;
    }
    auto next = frames_.find(next_frame_);
    if (next == frames_.end() || !next->second.complete()) return;
    // Must come before finish, which may move the buffer away and so change what held() returns.
    held_ -= next->second.held();
    out.push_back(finish(next->first, next->second));
    frames_.erase(next);
    ++next_frame_;
  }
}

void FrameAssembler::expire_frames(Instant now, std::vector<AssembledFrame>& out) {
  if (!resync_) {
    auto next = frames_.find(next_frame_);
    if ((next != frames_.end() && next->second.complete()) || frames_.empty()) {
      release_frames(out);
      return;
    }
    // Looks at every pending frame because the missing one may have no slot: if 5 never came, the
    // wait of 6 reveals the gap.
    const bool overdue = std::any_of(frames_.begin(), frames_.end(), [&](const auto& entry) {
      return waited(now, entry.second.first_arrival) > timeout_;
    });
    if (!overdue) return;
    resync_ = true;
  }
  // Reached only in resync, so in-order delivery never loses a frame here.
  for (auto it = frames_.begin(); it != frames_.end();) {
    it = waited(now, it->second.first_arrival) > 4 * timeout_ ? drop(it) : std::next(it);
  }
  release_frames(out);
}

bool FrameAssembler::keyframe_arriving() const {
  for (const auto& [number, slot] : frames_) {
    if (slot.keyframe && !slot.complete()) return true;
  }
  return false;
}

}  // namespace tovra::desk
