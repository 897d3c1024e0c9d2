/*
 * Limits concurrent reads per peer with a map of counts under one mutex; take blocks until there
 * is room.
 */
#include "wire/parse_turns.h"

namespace tovra {

ParseTurns::Turn ParseTurns::take(const std::string& peer) {
  std::unique_lock guard(lock_);
  freed_.wait(guard, [&] {
    auto found = held_.find(peer);
    return found == held_.end() || found->second < per_peer_;
  });
  ++held_[peer];
  return Turn(this, peer);
}

size_t ParseTurns::held(const std::string& peer) {
  std::lock_guard guard(lock_);
  auto found = held_.find(peer);
  return found == held_.end() ? 0 : found->second;
}

void ParseTurns::give_back(const std::string& peer) {
  {
    std::lock_guard guard(lock_);
    auto found = held_.find(peer);
    if (found != held_.end() && --found->second == 0) held_.erase(found);
  }
  // Waiters for different peers share freed_, so waking just one might pick a peer that still has
  // no room.
  freed_.notify_all();
}

}  // namespace tovra
