/*
 * Gives audio sharing its ways to reach peers: the list of computers is built from the state's
 * connection and system maps, sound gets a connection of its own, and the two short requests
 * travel on the daemon session already open.
 */
#include "daemon/audio_connector.h"

#include "daemon/dial.h"
#include "daemon/state.h"
#include "state/device_list.h"

namespace tovra {

namespace {

Status send_on_session(DaemonState& state, const std::string& peer_id, const Msg& message) {
  // This handle keeps the session object alive through the send, even if the connection map drops
  // it meanwhile.
  DaemonSession session = state.session_of(peer_id);
  if (!session) return fail("sem sessão");
  return send_msg(*session, message);
}

}  // namespace

AudioConnector make_audio_connector(const std::shared_ptr<DaemonState>& state) {
  AudioConnector connector;
  connector.connected_computers = [state] {
    // Copying the ids out releases the connections lock before peer_os is locked below, so the two
    // are not nested; a peer may disconnect in between.
    std::vector<std::string> ids = state->connections.with_lock([](auto& map) {
      std::vector<std::string> out;
      for (auto& [id, session] : map) out.push_back(id);
      return out;
    });
    return named_computers(ids, [&](const std::string& id) -> std::optional<std::string> {
      return state->peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
        auto found = map.find(id);
        // No entry means the peer's system is not known, which is passed on as nullopt.
        if (found == map.end()) return std::nullopt;
        return found->second;
      });
    });
  };
  connector.open_audio_channel = [state](const std::string& peer_id) {
    return open_role_channel(state, peer_id, Role::Audio);
  };
  connector.ask_audio_callback = [state](const std::string& peer_id) {
    return send_on_session(*state, peer_id, msg::AudioCall{});
  };
  connector.send_to_peer = [state](const std::string& peer_id, uint64_t since) {
    return send_on_session(*state, peer_id, msg::AudioTake{since});
  };
  return connector;
}

}  // namespace tovra
