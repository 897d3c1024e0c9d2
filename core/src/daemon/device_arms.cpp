/*
 * Handles the session messages about phone screens, Deroz Uzer and sound, and keeps the small
 * state they need. A message passes is_device_arm, then device_session_message picks its handler,
 * which works on the session's thread with the shared DaemonState. Handlers that depend on the
 * sender being a computer ask device_kind first, so a peer of unknown kind is refused like a
 * phone. Phone-screen choices merge by stamp into the settings and are then sent on to the
 * connected devices. Desk and sound work is handed to `state.services`, with the address, port or
 * dial-back function it needs.
 */
#include "daemon/device_arms.h"

#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "daemon/dial.h"
#include "state/change_stamp.h"
#include "state/event_bus.h"
#include "state/log.h"

namespace tovra {

namespace {

// The peer's IPv4 address on this connection; an IPv4-mapped IPv6 address gives its IPv4 address.
std::optional<Ipv4> connection_ipv4(const SecureChannel& channel) {
  auto address = peer_addr(channel);
  if (!address) return std::nullopt;
  Ipv4 octets{};
  if (address->is_ipv4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address->native());
    std::memcpy(octets.data(), &in->sin_addr.s_addr, octets.size());
    return octets;
  }
  if (address->family() != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address->native());
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
  std::memcpy(octets.data(), &in6->sin6_addr.s6_addr[12], octets.size());
  return octets;
}

// When each peer's last AudioCall was answered. Peer ids are the peers' public keys, and a process
// runs one daemon, so one map serves the process.
Guarded<std::map<std::string, Clock::Steady::time_point>>& answered_audio_calls() {
  // Entries stay when a session ends, so reconnecting does not restart a peer's interval. Sessions
  // on different threads share the map, hence the lock.
  static Guarded<std::map<std::string, Clock::Steady::time_point>> answered;
  return answered;
}

}  // namespace

PeerKind device_kind(DaemonState& state, const std::string& id) {
  return peer_kind(id, [&state](const std::string& peer) {
    return state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
      auto found = map.find(peer);
      if (found == map.end()) return std::nullopt;
      return found->second;
    });
  });
}

std::optional<std::string> phone_screen_target(DaemonState& state, const std::string& phone_id) {
  return state.settings.with_lock([&](Settings& s) -> std::optional<std::string> {
    auto found = s.phone_screens.find(phone_id);
    if (found == s.phone_screens.end() || found->second.computer != state.local_id() ||
        !found->second.monitor) {
      return std::nullopt;
    }
    return fmt::format("Monitor {} · {}", *found->second.monitor, state.local_name());
  });
}

void broadcast_phone_screens(const std::shared_ptr<DaemonState>& state) {
  // Both copies are taken before the loop, so no lock is held during a slow send.
  // phone_screen_target takes the settings lock again for each phone.
  auto screens = state->settings.with_lock([](Settings& s) { return s.phone_screens; });
  auto sessions = state->connections.copy();
  for (auto& [id, channel] : sessions) {
    switch (device_kind(*state, id)) {
      // The offer goes out even when it holds no target: that is how a phone learns its screen is
      // no longer shown here.
      case PeerKind::phone:
        (void)send_msg(*channel, msg::MirrorOffer{phone_screen_target(*state, id)});
        break;
      case PeerKind::computer:
        (void)send_msg(*channel, msg::PhoneScreens{screens});
        break;
      case PeerKind::unknown:
        break;
    }
  }
}

// This list and the branches in device_session_message must name the same types; one missing there
// would be accepted here and then silently dropped.
bool is_device_arm(const Msg& message) {
  return std::holds_alternative<msg::PhoneScreens>(message) ||
         std::holds_alternative<msg::SuperHost>(message) ||
         std::holds_alternative<msg::DeskSource>(message) ||
         std::holds_alternative<msg::AudioCall>(message) ||
         std::holds_alternative<msg::AudioTake>(message);
}

void device_session_message(SessionContext& session, const Msg& message) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, msg::PhoneScreens>) on_phone_screens(session, value);
        if constexpr (std::is_same_v<T, msg::SuperHost>) on_super_host(session, value);
        if constexpr (std::is_same_v<T, msg::DeskSource>) on_desk_source(session, value);
        if constexpr (std::is_same_v<T, msg::AudioCall>) on_audio_call(session);
        if constexpr (std::is_same_v<T, msg::AudioTake>) on_audio_take(session, value);
      },
      message);
}

void on_phone_screens(SessionContext& session, const msg::PhoneScreens& message) {
  DaemonState& state = *session.state;
  if (device_kind(state, session.peer_id) != PeerKind::computer) return;
  bool changed = false;
  auto saved = change_settings(state, [&](Settings& s) {
    for (const auto& [phone, entry] : message.screens) {
      PhoneScreen received = entry;
      // A stamp from a clock far ahead would win every later merge.
      received.at = clamp_peer_stamp(entry.at, *state.options.clock);
      auto stored = s.phone_screens.find(phone);
      // The newer stamp wins for each phone, and an equal one changes nothing. That ends the echo:
      // a computer that sends back the entry it just received finds the same stamp stored, so
      // there is no further broadcast.
      if (stored != s.phone_screens.end() && stored->second.at >= received.at) continue;
      s.phone_screens[phone] = std::move(received);
      changed = true;
    }
    return changed;
  });
  if (!saved) {
    status_line(
        fmt::format("não consegui guardar onde ficam os celulares: {}", saved.error().message()));
  }
  // A failed save is only logged above; the new choices are still passed on when the merge changed
  // something.
  if (!changed) return;
  status_line(fmt::format("{} mudou onde aparecem as telas dos celulares", session.peer_name));
  broadcast_phone_screens(session.state);
  publish_event(ui_event::Changed{});
}

void on_super_host(SessionContext& session, const msg::SuperHost& message) {
  DaemonState& state = *session.state;
  // This computer serves its screens only to a computer: a phone cannot make it a desk source.
  if (message.on && device_kind(state, session.peer_id) != PeerKind::computer) return;
  // Turning off is accepted from a peer of any kind, so one whose os is not known can still be
  // removed. A repeated off finds nothing to erase and has no effect.
  if (!message.on) {
    bool was =
        state.superhost_peers.with_lock([&](auto& set) { return set.erase(session.peer_id) > 0; });
    if (was) {
      status_line(fmt::format("{} desligou o Deroz Uzer", session.peer_name));
      state.services.refresh_input_layout(session.state);
      publish_event(ui_event::Changed{});
    }
    return;
  }
  // Only the first on refreshes the layout and the interface. A repeated one still gets a
  // DeskSource below, with the monitors counted afresh.
  bool added = state.superhost_peers.with_lock(
      [&](auto& set) { return set.insert(session.peer_id).second; });
  if (added) {
    status_line(fmt::format("{} ligou o Deroz Uzer", session.peer_name));
    state.services.refresh_input_layout(session.state);
    publish_event(ui_event::Changed{});
  }
  auto monitors = state.services.count_desk_monitors();
  // Without a count no answer is sent, but the peer stays in `superhost_peers`.
  if (!monitors) {
    status_line(fmt::format("não consegui contar os monitores para o Deroz Uzer de {}: {}",
                            session.peer_name, monitors.error().chain()));
    return;
  }
  (void)send_msg(*session.channel, msg::DeskSource{*monitors, state.port});
}

void on_desk_source(SessionContext& session, const msg::DeskSource& message) {
  DaemonState& state = *session.state;
  std::optional<uint16_t> port;
  // Port 0 means the peer named none, so the port from its discovery record is used, if there is
  // one.
  if (message.port != 0) {
    port = message.port;
  } else {
    port = state.discovered.with_lock([&](DiscoveredDevices& devices) -> std::optional<uint16_t> {
      auto found = devices.find(session.peer_id);
      if (found == devices.end()) return std::nullopt;
      return found->second.port;
    });
  }
  const std::optional<Ipv4> addr = connection_ipv4(*session.channel);
  state.settings.with_lock([&](Settings& s) {
    // The switch is checked and the peer reported under one hold of the settings lock, so
    // `super_host` cannot change between the two. The discovery lock was released before this one
    // is taken.
    if (!s.super_host) return;
    if (!port) {
      status_line(fmt::format("{} pode mandar as telas, mas ainda não sei a porta dele na rede",
                              session.peer_name));
      return;
    }
    if (!addr) return;
    state.services.superhost_peer_seen(session.peer_id, session.peer_name,
                                       SocketAddress::ipv4(*addr, *port), message.monitors);
    publish_event(ui_event::Changed{});
  });
}

void on_audio_call(SessionContext& session) {
  DaemonState& state = *session.state;
  if (device_kind(state, session.peer_id) != PeerKind::computer) return;
  // Every answer dials back on a thread of its own: a peer that repeats AudioCall faster than
  // this is answered once.
  const auto now = state.options.clock->now();
  const bool answer = answered_audio_calls().with_lock([&](auto& map) {
    auto [last, fresh] = map.try_emplace(session.peer_id, now);
    // Check and update happen under one lock, so two calls cannot both pass. A refused call leaves
    // the time alone: with calls at 0, 0.4, 0.8 and 1.2 s, those at 0 and 1.2 are answered, and
    // steady repetition cannot postpone the answer forever.
    if (!fresh && now - last->second < kAudioCallInterval) return false;
    last->second = now;
    return true;
  });
  if (!answer) return;
  // The function may run after this handler returns, so it copies the peer id and holds the state
  // weakly. A pending answer then does not keep a finishing daemon alive; once it runs, `held`
  // keeps the state until the channel is open or has failed.
  std::weak_ptr<DaemonState> weak = session.state;
  state.services.answer_audio_call(
      session.peer_name,
      [weak, peer = session.peer_id]() -> Result<std::shared_ptr<SecureChannel>> {
        auto held = weak.lock();
        if (!held) return std::unexpected(Error("o programa está terminando"));
        return open_role_channel(held, peer, Role::Audio);
      });
}

void on_audio_take(SessionContext& session, const msg::AudioTake& message) {
  DaemonState& state = *session.state;
  // Phones and devices of unknown kind are dropped here, before the sound service hears of the
  // request.
  if (device_kind(state, session.peer_id) != PeerKind::computer) return;
  state.services.on_audio_take(session.peer_name, message.since);
}

}  // namespace tovra
