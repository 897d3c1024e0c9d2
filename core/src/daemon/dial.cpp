#include "daemon/dial.h"

#include <fmt/format.h>

#include <algorithm>

#include "daemon/session.h"
#include "daemon/state.h"
#include "discovery/mdns_record.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

void dial_discovered(mpsc::Receiver<Found> found, std::shared_ptr<void> keep_alive,
                     std::shared_ptr<DaemonState> state) {
  while (auto record = found.recv()) record_discovery(state, std::move(*record));
  keep_alive.reset();
}

namespace {

bool same_place(const Place& place, const Ipv4& addr, uint16_t port) {
  return place.addr == addr && place.port == port;
}

// Places that proved the key first; otherwise the order stays.
void proven_first(std::vector<Place>& places) {
  std::vector<Place> ordered;
  ordered.reserve(places.size());
  for (bool proven : {true, false}) {
    for (Place& place : places) {
      if (place.proven == proven) ordered.push_back(std::move(place));
    }
  }
  places = std::move(ordered);
}

// The record's addresses at its port join the places ahead of the earlier ones; a place already
// kept keeps what it knew (proven, the os first announced with it). Of the places that neither
// proved the key nor are the newest on the session's address, the oldest beyond
// kMaxPlacesPerDevice are dropped.
void merge_places(std::vector<Place>& places, const Found& record,
                  const std::optional<Ipv4>& session_addr) {
  std::vector<Place> merged;
  for (const Ipv4& addr : record.addrs) {
    if (std::ranges::any_of(merged,
                            [&](const Place& p) { return same_place(p, addr, record.port); }))
      continue;
    auto kept = std::ranges::find_if(
        places, [&](const Place& p) { return same_place(p, addr, record.port); });
    Place place = kept != places.end() ? *kept : Place{addr, record.port, false, record.os};
    if (!place.os) place.os = record.os;
    merged.push_back(std::move(place));
  }
  for (const Place& place : places) {
    if (!std::ranges::any_of(merged,
                             [&](const Place& p) { return same_place(p, place.addr, place.port); }))
      merged.push_back(place);
  }
  proven_first(merged);
  std::vector<Place> kept;
  std::size_t unpinned = 0;
  bool session_place = false;
  for (Place& place : merged) {
    bool pinned = place.proven;
    if (!pinned && !session_place && session_addr && place.addr == *session_addr) {
      pinned = session_place = true;
    }
    if (!pinned && unpinned++ >= kMaxPlacesPerDevice) continue;
    kept.push_back(std::move(place));
  }
  places = std::move(kept);
}

// `id` becomes the most recently seen unpaired device; the least recently seen ones beyond the
// limit are forgotten, unless they have been paired since.
void seen_unpaired(DiscoveredDevices& devices, const std::string& id) {
  std::erase(devices.unpaired, id);
  devices.unpaired.push_back(id);
  while (devices.unpaired.size() > kMaxUnpairedDevices) {
    std::string oldest = devices.unpaired.front();
    devices.unpaired.erase(devices.unpaired.begin());
    if (find_peer(oldest)) continue;
    devices.erase(oldest);
    devices.places.erase(oldest);
  }
}

// The os of a live session learned from a record on its address: kept for the session and in
// peers.json, when the session has none yet.
void learn_session_os(DaemonState& state, const std::string& id, const std::string& os) {
  bool learned = state.connections.with_lock([&](auto& map) {
    if (!map.contains(id)) return false;
    return state.peer_os.with_lock([&](auto& oses) { return oses.emplace(id, os).second; });
  });
  if (learned) (void)update_peer_os(id, os);
}

}  // namespace

void record_discovery(const std::shared_ptr<DaemonState>& state, Found record) {
  if (debug_enabled()) debug_line(fmt::format("visto na rede: {}", found_debug_text(record)));
  if (record.pairing) return;
  const std::string id = record.id;
  const std::optional<Peer> peer = find_peer(id);
  std::optional<std::string> session_os;
  state->discovered.with_lock([&](DiscoveredDevices& devices) {
    std::optional<Ipv4> session_addr;
    if (auto found = devices.session_addrs.find(id); found != devices.session_addrs.end()) {
      session_addr = found->second;
    }
    merge_places(devices.places[id], record, session_addr);
    if (peer) {
      if (session_addr && record.os &&
          std::ranges::find(record.addrs, *session_addr) != record.addrs.end()) {
        session_os = record.os;
      }
      record.name = peer->name;
      record.os = peer->os ? peer->os : session_os;
      std::erase(devices.unpaired, id);
    } else {
      seen_unpaired(devices, id);
    }
    devices[id] = std::move(record);
  });
  if (session_os) learn_session_os(*state, id, *session_os);
  if (state->options.dial_at_discovery_always || id_sorts_first(state->local_id(), id)) {
    dial_peer(state, id);
  }
}

bool is_paired_instance(std::string_view instance) {
  return std::ranges::any_of(
      load_peers(), [&](const Peer& peer) { return is_run_instance_of(instance, peer.id); });
}

std::vector<Place> places_to_dial(DaemonState& state, const std::string& peer_id,
                                  const Found& record) {
  auto places = state.discovered.with_lock([&](DiscoveredDevices& devices) {
    auto found = devices.places.find(peer_id);
    return found == devices.places.end() ? std::vector<Place>{} : found->second;
  });
  if (places.empty()) {
    for (const Ipv4& addr : record.addrs) places.push_back(Place{addr, record.port, false, {}});
  }
  return places;
}

void mark_proven(DaemonState& state, const std::string& peer_id, const Ipv4& addr, uint16_t port) {
  state.discovered.with_lock([&](DiscoveredDevices& devices) {
    std::vector<Place>& places = devices.places[peer_id];
    if (auto record = devices.find(peer_id); places.empty() && record != devices.end()) {
      for (const Ipv4& kept : record->second.addrs) {
        places.push_back(Place{kept, record->second.port, false, record->second.os});
      }
    }
    auto found =
        std::ranges::find_if(places, [&](const Place& p) { return same_place(p, addr, port); });
    if (found != places.end()) {
      found->proven = true;
    } else {
      places.insert(places.begin(), Place{addr, port, true, {}});
    }
    proven_first(places);
  });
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
  for (const Place& place : places_to_dial(*state, peer_id, record)) {
    auto channel =
        connect_channel(SocketAddress::ipv4(place.addr, place.port), state->private_key, options);
    if (!channel) continue;
    if ((*channel)->peer_id() != peer_id) {
      // mDNS is not authenticated: another device may answer on one address of the record while
      // the device itself is reachable on another, so the remaining addresses are still tried.
      status_line(fmt::format("{} respondeu com outra chave; conexão descartada", record.name));
      shutdown_channel(**channel);
      continue;
    }
    mark_proven(*state, peer_id, place.addr, place.port);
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
  for (const Place& place : places_to_dial(*state, peer_id, *record)) {
    auto channel =
        connect_channel(SocketAddress::ipv4(place.addr, place.port), state->private_key, options);
    if (!channel) continue;
    if ((*channel)->peer_id() != peer_id) {
      other_key = true;
      shutdown_channel(**channel);
      continue;
    }
    mark_proven(*state, peer_id, place.addr, place.port);
    auto hello = hello_exchange(**channel, state->local_name(), role);
    if (!hello) return std::unexpected(hello.error());
    state->track_role_channel(peer_id, *channel, role);
    return std::move(*channel);
  }
  if (other_key) return fail("o dispositivo respondeu com outra chave");
  return fail("não consegui conectar");
}

}  // namespace tovra
