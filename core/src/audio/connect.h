// Pieces of the audio connection set-up that the daemon's threads share with the audio manager:
//
// - AudioCallbackTable: a listener that asked a computer to call it back (AudioCall) waits in
//   here for the connection; the daemon's accepting thread hands an AudioCallback connection
//   over through a one-place slot and never waits: a full slot, or a listener that gave up,
//   answers "ligação de volta chegou tarde".
// - tell_computers: sends AudioTake to every connected computer not told yet; a computer counts as
//   told only once its message went out, so a failed send is tried again on the next pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "daemon/audio_connector.h"
#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

// One waiting listener's slot: holds at most one connection.
class CallbackSlot {
 public:
  // Puts the connection in the slot when it is empty and still awaited; false otherwise.
  bool offer(std::shared_ptr<SecureChannel> channel);
  // Waits up to `timeout` for the connection; none on time-out.
  std::optional<std::shared_ptr<SecureChannel>> wait(std::chrono::milliseconds timeout);
  // The listener stops waiting; later offers fail.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<std::shared_ptr<SecureChannel>> channel_;
  bool closed_ = false;
};

class AudioCallbackTable {
 public:
  // A listener starts waiting for the peer's call-back; replaces an older entry of that peer.
  std::shared_ptr<CallbackSlot> expect(const std::string& peer_id);
  // Drops the peer's entry when it is still `slot`, and closes the slot.
  void forget(const std::string& peer_id, const std::shared_ptr<CallbackSlot>& slot);
  // Hands a call-back connection to the peer's waiting listener without blocking:
  // "ligação de volta que ninguém pediu" when none waits, "ligação de volta chegou tarde" when
  // its slot is full or closed (the caller closes the connection in both cases).
  Status hand_over(const std::string& peer_id, std::shared_ptr<SecureChannel> channel);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CallbackSlot>> waiting_;
};

// Sends AudioTake{since} to each connected computer that is not in `told`, adding it only after
// its send succeeded; then drops from `told` every id that is no longer connected.
void tell_computers(const AudioConnector& connector, std::set<std::string>& told, uint64_t since);

}  // namespace tovra
