#include "daemon/dial.h"

#include <fmt/format.h>

#include "daemon/session.h"
#include "daemon/state.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

void dial_discovered(mpsc::Receiver<Found> found, std::shared_ptr<void> keep_alive,
                     std::shared_ptr<DaemonState> state) {
  while (auto record = found.recv()) record_discovery(state, std::move(*record));
  keep_alive.reset();
}

void record_discovery(const std::shared_ptr<DaemonState>& state, Found record) {
  if (debug_enabled()) debug_line(fmt::format("visto na rede: {}", found_debug_text(record)));
  if (record.pairing) return;
  std::string id = record.id;
  state->discovered.with_lock([&](auto& map) { map[id] = std::move(record); });
  if (state->options.dial_at_discovery_always || id_sorts_first(state->local_id(), id)) {
    dial_peer(state, id);
  }
}

void dial_peer(const std::shared_ptr<DaemonState>& state, const std::string& peer_id) {
  if (!find_peer(peer_id)) return;
  bool connected = state->connections.with_lock([&](auto& map) { return map.contains(peer_id); });
  if (connected) return;
  auto record = state->discovered.with_lock([&](auto& map) -> std::optional<Found> {
    auto found = map.find(peer_id);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  if (!record) return;
  bool inserted = state->dialing.with_lock([&](auto& set) { return set.insert(peer_id).second; });
  if (!inserted) return;
  bool started = state->services.spawn([peer_id, record = std::move(*record), state]() mutable {
    outgoing_connection(peer_id, std::move(record), std::move(state));
  });
  if (!started) end_dialing(*state, peer_id);
}

void end_dialing(DaemonState& state, const std::string& peer_id) {
  state.dialing.with_lock([&](auto& set) { set.erase(peer_id); });
}

std::string address_list_text(const Found& record) {
  std::string out = "[";
  for (size_t i = 0; i < record.addrs.size(); ++i) {
    if (i) out += ", ";
    out += ipv4_text(record.addrs[i]);
  }
  return out + "]";
}

namespace {

// The peer's entry in `dialing` while this thread dials it: taken out when the thread leaves
// without having run a session, exceptions included; a session that registers takes it out
// itself.
class DialingEntry {
 public:
  DialingEntry(DaemonState& state, const std::string& peer_id) : state_(state), id_(peer_id) {}
  DialingEntry(const DialingEntry&) = delete;
  DialingEntry& operator=(const DialingEntry&) = delete;
  ~DialingEntry() {
    if (!handed_) end_dialing(state_, id_);
  }
  void hand_to_session() { handed_ = true; }

 private:
  DaemonState& state_;
  const std::string& id_;
  bool handed_ = false;
};

}  // namespace

void outgoing_connection(std::string peer_id, Found record, std::shared_ptr<DaemonState> state) {
  DialingEntry dialing(*state, peer_id);
  const ChannelOptions options = state->options.channel_options();
  for (const Ipv4& addr : record.addrs) {
    auto channel =
        connect_channel(SocketAddress::ipv4(addr, record.port), state->private_key, options);
    if (!channel) continue;
    if ((*channel)->peer_id() != peer_id) {
      // mDNS is not authenticated: another device may answer on one address of the record while
      // the device itself is reachable on another, so the remaining addresses are still tried.
      status_line(fmt::format("{} respondeu com outra chave; conexão descartada", record.name));
      shutdown_channel(**channel);
      continue;
    }
    auto hello = hello_exchange(**channel, state->local_name(), Role::Daemon);
    if (!hello || hello->role != Role::Daemon) {
      shutdown_channel(**channel);
      return;
    }
    peer_session(state, std::move(*channel), hello->name);
    // The session took the id out of `dialing` when it registered; by now a new dial may have put
    // it back, and that entry is not this thread's.
    dialing.hand_to_session();
    return;
  }
  if (debug_enabled()) {
    debug_line(fmt::format("não consegui conectar a {} em {}:{}", record.name,
                           address_list_text(record), record.port));
  }
}

Result<std::shared_ptr<SecureChannel>> open_role_channel(const std::shared_ptr<DaemonState>& state,
                                                         const std::string& peer_id, Role role) {
  auto record = state->discovered.with_lock([&](auto& map) -> std::optional<Found> {
    auto found = map.find(peer_id);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  if (!record) return fail("o dispositivo não está na rede agora");
  const ChannelOptions options = state->options.channel_options();
  bool other_key = false;
  for (const Ipv4& addr : record->addrs) {
    auto channel =
        connect_channel(SocketAddress::ipv4(addr, record->port), state->private_key, options);
    if (!channel) continue;
    if ((*channel)->peer_id() != peer_id) {
      other_key = true;
      shutdown_channel(**channel);
      continue;
    }
    auto hello = hello_exchange(**channel, state->local_name(), role);
    if (!hello) return std::unexpected(hello.error());
    return std::move(*channel);
  }
  if (other_key) return fail("o dispositivo respondeu com outra chave");
  return fail("não consegui conectar");
}

}  // namespace tovra
