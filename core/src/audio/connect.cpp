/*
 * Passes a called-back channel from the thread that received it to the listener waiting for it,
 * and sends each newly connected computer one message. A listener calls expect, waits on the
 * returned slot and ends with forget on that same slot; meanwhile hand_over finds the slot by peer
 * id and offers it the channel.
 */
#include "audio/connect.h"

#include <utility>
#include <vector>

namespace tovra {

bool CallbackSlot::offer(std::shared_ptr<SecureChannel> channel) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || channel_) return false;
    channel_ = std::move(channel);
  }
  arrived_.notify_all();
  return true;
}

std::optional<std::shared_ptr<SecureChannel>> CallbackSlot::wait(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return channel_.has_value(); });
  auto channel = std::move(channel_);
  // Moving out of an optional leaves it engaged, so without this the slot would still count as
  // full.
  channel_.reset();
  return channel;
}

void CallbackSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::shared_ptr<CallbackSlot> AudioCallbackTable::expect(const std::string& peer_id) {
  auto slot = std::make_shared<CallbackSlot>();
  std::shared_ptr<CallbackSlot> older;
  {
    std::lock_guard lock(mutex_);
    auto& entry = waiting_[peer_id];
    older = std::exchange(entry, slot);
  }
  if (older) older->close();
  return slot;
}

void AudioCallbackTable::forget(const std::string& peer_id,
                                const std::shared_ptr<CallbackSlot>& slot) {
  slot->close();
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(peer_id);
  // A newer expect may have replaced the entry; without the comparison this would remove the other
  // listener's slot.
  if (found != waiting_.end() && found->second == slot) waiting_.erase(found);
}

Status AudioCallbackTable::hand_over(const std::string& peer_id,
                                     std::shared_ptr<SecureChannel> channel) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(peer_id);
  if (found == waiting_.end()) return fail("ligação de volta que ninguém pediu");
  // Takes the slot's mutex inside the table's; keep that order wherever both are held.
  if (!found->second->offer(std::move(channel))) return fail("ligação de volta chegou tarde");
  return {};
}

void tell_computers(const AudioConnector& connector, std::set<std::string>& told, uint64_t since) {
  const auto computers = connector.connected_computers();
  std::set<std::string> connected;
  for (const auto& [id, name] : computers) {
    connected.insert(id);
    if (told.contains(id)) continue;
    if (connector.send_to_peer(id, since)) told.insert(id);
  }
  // A computer that disconnected is told again once it returns.
  std::erase_if(told, [&](const std::string& id) { return !connected.contains(id); });
}

}  // namespace tovra
