#include "desk/frame_assembler.h"

#include <algorithm>
#include <cstring>

namespace tovra::desk {

namespace {

FrameAssembler::Duration waited(FrameAssembler::Instant now, FrameAssembler::Instant then) {
  return now > then ? now - then : FrameAssembler::Duration::zero();
}

}  // namespace

void FrameAssembler::add_fragment(const FrameFragment& fragment, Instant now,
                                  std::vector<AssembledFrame>& out) {
  const FragmentHeader& header = fragment.header;
  if (header.count == 0 || header.count > FRAGMENTS_PER_FRAME_MAX || header.index >= header.count ||
      fragment.payload.size() > FRAGMENT_PAYLOAD_MAX || (!resync_ && header.frame < next_frame_)) {
    return;
  }
  auto [it, created] = frames_.try_emplace(header.frame);
  FrameSlot& slot = it->second;
  if (created) {
    slot.bytes.resize(size_t{header.count} * FRAGMENT_PAYLOAD_MAX);
    slot.lengths.assign(header.count, EMPTY);
    slot.count = header.count;
    slot.keyframe = header.keyframe;
    slot.capture_us = header.capture_us;
    slot.first_arrival = now;
  }
  if (slot.count != header.count || slot.lengths[header.index] != EMPTY) return;
  std::memcpy(slot.bytes.data() + size_t{header.index} * FRAGMENT_PAYLOAD_MAX,
              fragment.payload.data(), fragment.payload.size());
  slot.lengths[header.index] = static_cast<uint16_t>(fragment.payload.size());
  ++slot.received;
  release_frames(out);
}

AssembledFrame FrameAssembler::finish(uint32_t number, FrameSlot& slot) {
  // Close up the gaps that short fragments left; normally only the last one is short.
  size_t length = 0;
  for (size_t i = 0; i < slot.count; ++i) {
    const size_t piece = slot.lengths[i];
    if (length != i * FRAGMENT_PAYLOAD_MAX) {
      std::memmove(slot.bytes.data() + length, slot.bytes.data() + i * FRAGMENT_PAYLOAD_MAX, piece);
    }
    length += piece;
  }
  slot.bytes.resize(length);
  return AssembledFrame{std::move(slot.bytes), slot.capture_us, number, slot.keyframe};
}

void FrameAssembler::release_frames(std::vector<AssembledFrame>& out) {
  for (;;) {
    if (resync_) {
      auto key = std::find_if(frames_.begin(), frames_.end(), [](const auto& entry) {
        return entry.second.keyframe && entry.second.complete();
      });
      if (key == frames_.end()) return;
      next_frame_ = key->first;
      frames_.erase(frames_.begin(), key);
      resync_ = false;
    }
    auto next = frames_.find(next_frame_);
    if (next == frames_.end() || !next->second.complete()) return;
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
    const bool overdue = std::any_of(frames_.begin(), frames_.end(), [&](const auto& entry) {
      return waited(now, entry.second.first_arrival) > timeout_;
    });
    if (!overdue) return;
    resync_ = true;
  }
  std::erase_if(frames_, [&](const auto& entry) {
    return waited(now, entry.second.first_arrival) > 4 * timeout_;
  });
  release_frames(out);
}

}  // namespace tovra::desk
