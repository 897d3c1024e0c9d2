// AudioConnector: the four operations the daemon hands to audio sharing at start, each closing over
// its own handle of the daemon state. Safe to call from any thread; none holds a lock of the state
// while it sends or dials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

class DaemonState;

struct AudioConnector {
  // (peer id, stored name or else the id) of every connected peer whose kind is "computer".
  std::function<std::vector<std::pair<std::string, std::string>>()> connected_computers;
  // An Audio connection to the peer (open_role_channel).
  std::function<Result<std::shared_ptr<SecureChannel>>(const std::string& peer_id)>
      open_audio_channel;
  // Sends AudioCall on the peer's daemon session; "sem sessão" without one.
  std::function<Status(const std::string& peer_id)> ask_audio_callback;
  // Sends AudioTake{since} on the peer's daemon session; "sem sessão" without one.
  std::function<Status(const std::string& peer_id, uint64_t since)> send_to_peer;
};

AudioConnector make_audio_connector(const std::shared_ptr<DaemonState>& state);

}  // namespace tovra
