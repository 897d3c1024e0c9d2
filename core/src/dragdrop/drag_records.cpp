/*
 * Keeps at most one outgoing and one incoming drag, both guarded by one mutex. For an outgoing
 * drag, delivery and the peer's answer may come in either order: the first to arrive is noted in
 * the record, and the second takes the originals out and ends it.
 */
#include "dragdrop/drag_records.h"

namespace tovra {

uint64_t DragRecords::begin_outgoing(std::string peer_id, Paths originals) {
  std::lock_guard lock(mutex_);
  // Both directions draw from this counter, so a number is not shared between an outgoing and an
  // incoming drag.
  const uint64_t drag = next_++;
  outgoing_ = Outgoing{drag, std::move(peer_id), std::move(originals), std::nullopt, false};
  return drag;
}

std::optional<DragRecords::Paths> DragRecords::outgoing_delivered(uint64_t drag, Instant now) {
  std::lock_guard lock(mutex_);
  if (!outgoing_ || outgoing_->drag != drag) return std::nullopt;
  if (!outgoing_->placed) {
    // The answer is still to come; this time starts the window that take_placed checks.
    outgoing_->delivered = now;
    return std::nullopt;
  }
  auto originals = std::move(outgoing_->originals);
  outgoing_.reset();
  return originals;
}

bool DragRecords::outgoing_failed(uint64_t drag) {
  std::lock_guard lock(mutex_);
  if (!outgoing_ || outgoing_->drag != drag) return false;
  // Read before the reset, which destroys the record.
  const bool placed = outgoing_->placed;
  outgoing_.reset();
  return placed;
}

DragRecords::Placed DragRecords::take_placed(const std::string& peer_id, uint32_t count,
                                             Instant now) {
  std::lock_guard lock(mutex_);
  // The last condition makes a repeated answer count for nothing while the first waits for the
  // delivery.
  if (!outgoing_ || outgoing_->peer_id != peer_id || outgoing_->originals.size() != count ||
      outgoing_->placed) {
    return {};
  }
  if (!outgoing_->delivered) {
    outgoing_->placed = true;
    return {std::nullopt, true};
  }
  // The limit itself is too late: 59 seconds after delivery still yields the originals, 60 does
  // not.
  if (now - *outgoing_->delivered >= kPlacedWindow) {
    outgoing_.reset();
    return {};
  }
  Placed placed{std::move(outgoing_->originals), false};
  outgoing_.reset();
  return placed;
}

bool DragRecords::forget_outgoing(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  // Matches by peer alone, whatever the drag's number.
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
