#include "dragdrop/drag_records.h"

namespace tovra {

uint64_t DragRecords::begin_outgoing(std::string peer_id,
                                     std::vector<std::filesystem::path> originals) {
  std::lock_guard lock(mutex_);
  const uint64_t drag = next_++;
  outgoing_ = Outgoing{drag, std::move(peer_id), std::move(originals), false};
  return drag;
}

void DragRecords::outgoing_delivered(uint64_t drag) {
  std::lock_guard lock(mutex_);
  if (outgoing_ && outgoing_->drag == drag) outgoing_->delivered = true;
}

std::optional<std::vector<std::filesystem::path>> DragRecords::take_placed(
    const std::string& peer_id, uint32_t count) {
  std::lock_guard lock(mutex_);
  if (!outgoing_ || outgoing_->peer_id != peer_id || !outgoing_->delivered ||
      outgoing_->originals.size() != count) {
    return std::nullopt;
  }
  auto originals = std::move(outgoing_->originals);
  outgoing_.reset();
  return originals;
}

bool DragRecords::forget_outgoing(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  if (!outgoing_ || outgoing_->peer_id != peer_id) return false;
  outgoing_.reset();
  return true;
}

uint64_t DragRecords::begin_incoming(std::string peer_id) {
  std::lock_guard lock(mutex_);
  const uint64_t drag = next_++;
  incoming_ = Incoming{drag, std::move(peer_id)};
  return drag;
}

bool DragRecords::incoming_current(const std::string& peer_id, uint64_t drag) {
  std::lock_guard lock(mutex_);
  return incoming_ && incoming_->peer_id == peer_id && incoming_->drag == drag;
}

std::optional<uint64_t> DragRecords::incoming_of(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  if (!incoming_ || incoming_->peer_id != peer_id) return std::nullopt;
  return incoming_->drag;
}

}  // namespace tovra
