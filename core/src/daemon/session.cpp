#include "daemon/session.h"

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "daemon/device_arms.h"
#include "daemon/liveness.h"
#include "state/device_list.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/panic.h"
#include "state/peers.h"

namespace tovra {

bool session_preferred(std::string_view local_id, std::string_view peer_id, bool initiator) {
  return id_sorts_first(local_id, peer_id) == initiator;
}

bool replaces_registered(bool registered_preferred, bool new_preferred) {
  return !registered_preferred || new_preferred;
}

bool is_session_arm(const Msg& message) {
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        return std::is_same_v<T, msg::Clipboard> || std::is_same_v<T, msg::Screen> ||
               std::is_same_v<T, msg::Input> || std::is_same_v<T, msg::Arrange> ||
               std::is_same_v<T, msg::DragStart> || std::is_same_v<T, msg::DragDrop> ||
               std::is_same_v<T, msg::DragCancel> || std::is_same_v<T, msg::DragPlaced> ||
               std::is_same_v<T, msg::DragAsk> || std::is_same_v<T, msg::PhoneScreens> ||
               std::is_same_v<T, msg::AudioCall> || std::is_same_v<T, msg::AudioTake> ||
               std::is_same_v<T, msg::SuperHost> || std::is_same_v<T, msg::DeskSource>;
      },
      message);
}

bool register_session(DaemonState& state, const DaemonSession& channel) {
  const std::string& peer_id = channel->peer_id();
  const bool preferred = session_preferred(state.local_id(), peer_id, channel->initiator());
  return state.connections.with_lock([&](auto& map) {
    auto existing = map.find(peer_id);
    bool wins =
        existing == map.end() ||
        replaces_registered(
            session_preferred(state.local_id(), peer_id, existing->second->initiator()), preferred);
    state.dialing.with_lock([&](auto& set) { set.erase(peer_id); });
    if (!wins) {
      shutdown_channel(*channel);
      return false;
    }
    if (existing != map.end()) {
      // The displaced session's receive loop fails and runs its own (reduced) clean-up.
      shutdown_channel(*existing->second);
      existing->second = channel;
    } else {
      map.emplace(peer_id, channel);
    }
    // Under the same lock, so that a session displaced meanwhile never stands for the peer here.
    note_session_start(state, channel);
    return true;
  });
}

void send_opening_messages(SessionContext& session) {
  DaemonState& state = *session.state;
  SecureChannel& channel = *session.channel;
  bool super_host = state.settings.with_lock([](Settings& s) { return s.super_host; });
  if (super_host) (void)send_msg(channel, msg::SuperHost{true});

  if (auto monitors = state.local_monitors.copy()) {
    msg::Screen screen;
    if (!monitors->empty()) {
      screen.w = monitors->front().w;
      screen.h = monitors->front().h;
    }
    screen.numbers = state.services.monitor_numbers(*monitors);
    screen.monitors = std::move(*monitors);
    (void)send_msg(channel, screen);
  }

  auto placement = state.settings.with_lock([&](Settings& s) -> std::optional<Placement> {
    auto found = s.placement.find(session.peer_id);
    if (found == s.placement.end()) return std::nullopt;
    return found->second;
  });
  if (placement) {
    (void)send_msg(channel, msg::Arrange{opposite(placement->edge), placement->offset, placement->x,
                                         placement->y, placement->at});
  }
}

namespace {

// The IPv4 address the session's peer is connected from (or was dialled at).
std::optional<Ipv4> session_ipv4(const SecureChannel& channel) {
  auto address = peer_addr(channel);
  if (!address || !address->is_ipv4()) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address->native());
  Ipv4 octets;
  std::memcpy(octets.data(), &in->sin_addr.s_addr, octets.size());
  return octets;
}

// The peer's os: its peers.json entry's, else that of a discovery record of the address the
// session is connected over (the only records that are known to come from the peer).
std::optional<std::string> peer_os_of(DaemonState& state, const std::string& peer_id,
                                      const std::optional<Ipv4>& session_addr) {
  if (auto peer = find_peer(peer_id); peer && peer->os) return peer->os;
  if (!session_addr) return std::nullopt;
  return state.discovered.with_lock([&](DiscoveredDevices& devices) -> std::optional<std::string> {
    if (auto places = devices.places.find(peer_id); places != devices.places.end()) {
      for (const Place& place : places->second) {
        if (place.addr == *session_addr && place.os) return place.os;
      }
    }
    auto record = devices.find(peer_id);
    if (record == devices.end()) return std::nullopt;
    if (std::ranges::find(record->second.addrs, *session_addr) == record->second.addrs.end()) {
      return std::nullopt;
    }
    return record->second.os;
  });
}

std::optional<std::string> session_os(DaemonState& state, const std::string& peer_id) {
  return state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
    auto found = map.find(peer_id);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
}

// A new computer is placed to the right by the side whose id sorts first, once.
void place_new_computer(SessionContext& session) {
  DaemonState& state = *session.state;
  if (state.default_edge || !id_sorts_first(state.local_id(), session.peer_id)) return;
  // Saved under the settings lock: a copy saved after it was released could overwrite an
  // arrangement stored meanwhile.
  bool placed = false;
  auto saved = change_settings(state, [&](Settings& s) {
    if (s.placement.contains(session.peer_id)) return false;
    s.placement[session.peer_id] = Placement{Edge::right, 0.5, std::nullopt, std::nullopt, 1};
    placed = true;
    return true;
  });
  if (!saved) {
    status_line(fmt::format("não consegui guardar o arranjo: {}", saved.error().message()));
  }
  if (!placed) return;
  (void)send_msg(*session.channel, msg::Arrange{Edge::left, 0.5, std::nullopt, std::nullopt, 1});
  status_line(fmt::format("{} posto à direita daqui; dá para mudar em Organizar as telas",
                          peer_display_name(session.peer_id)));
  state.services.refresh_input_layout(session.state);
  publish_event(ui_event::Changed{});
}

// While clipboard sharing is on, the peer is given the clipboard on a thread of its own: a phone
// the current text, a computer what it has not received yet.
void start_clipboard_push(SessionContext& session, bool to_phone) {
  DaemonState& state = *session.state;
  bool push = state.settings.with_lock([](Settings& s) { return s.clipboard && !s.paused; });
  if (!push) return;
  state.services.spawn([push_clipboard = state.services.push_clipboard_to_peer,
                        state = session.state, channel = session.channel,
                        to_phone] { push_clipboard(state, channel, to_phone); });
}

// The session receives again after a silence: the input route may include its computer again,
// and a computer is given what was copied meanwhile.
void session_back(SessionContext& session, bool told) {
  DaemonState& state = *session.state;
  if (told) status_line(fmt::format("{} respondeu de novo", peer_display_name(session.peer_id)));
  state.services.refresh_input_layout(session.state);
  auto os = session_os(state, session.peer_id);
  if (os && kind_of_os(*os) == PeerKind::computer) start_clipboard_push(session, false);
}

}  // namespace

void run_established_steps(SessionContext& session) {
  DaemonState& state = *session.state;
  const std::optional<Ipv4> addr = session_ipv4(*session.channel);
  if (addr) {
    state.discovered.with_lock(
        [&](DiscoveredDevices& devices) { devices.session_addrs[session.peer_id] = *addr; });
  }
  auto os = peer_os_of(state, session.peer_id, addr);
  if (os) {
    state.peer_os.with_lock([&](auto& map) { map[session.peer_id] = *os; });
    (void)update_peer_os(session.peer_id, *os);
  }
  run_kind_steps(session);
}

void run_kind_steps(SessionContext& session) {
  DaemonState& state = *session.state;
  auto os = session_os(state, session.peer_id);
  const PeerKind kind = os ? kind_of_os(*os) : PeerKind::unknown;
  if (kind == PeerKind::phone) {
    (void)send_msg(*session.channel, msg::MirrorOffer{state.services.phone_screen_target(
                                         session.state, session.peer_id)});
    start_clipboard_push(session, true);
  } else if (kind == PeerKind::computer) {
    place_new_computer(session);
    auto screens = state.settings.with_lock([](Settings& s) { return s.phone_screens; });
    (void)send_msg(*session.channel, msg::PhoneScreens{std::move(screens)});
    start_clipboard_push(session, false);
  }
  state.services.refresh_input_layout(session.state);
  publish_event(ui_event::Changed{});
}

namespace {

// What a peer of unknown kind sent that only a computer's session takes: its latest Screen and
// Arrange and a pending Enter, applied in that order once its os is known.
struct HeldBack {
  std::optional<Msg> screen;
  std::optional<Msg> arrange;
  std::optional<Msg> enter;

  // Keeps the message when it is one to hold; false for any other.
  bool hold(const Msg& message) {
    if (std::holds_alternative<msg::Screen>(message)) {
      screen = message;
    } else if (std::holds_alternative<msg::Arrange>(message)) {
      arrange = message;
    } else if (const auto* input = std::get_if<msg::Input>(&message)) {
      if (std::holds_alternative<input_event::Enter>(input->event)) {
        enter = message;
      } else if (std::holds_alternative<input_event::Leave>(input->event)) {
        enter.reset();
      } else {
        return false;
      }
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

void receive_loop(SessionContext& session) {
  DaemonState& state = *session.state;
  // Until the peer's os is known (a discovery record on the session's address may tell it later),
  // its kind is not, and what only a computer's session takes is held back instead of dropped.
  bool kind_known = session_os(state, session.peer_id).has_value();
  HeldBack held;
  while (true) {
    auto received = recv_message(*session.channel);
    if (!received) return;
    if (Heard heard = note_heard(state, session.channel); heard.back) {
      session_back(session, heard.told);
    }
    if (!kind_known && session_os(state, session.peer_id)) {
      kind_known = true;
      run_kind_steps(session);
      for (auto* message : {&held.screen, &held.arrange, &held.enter}) {
        if (*message) state.services.session_message(session, **message);
      }
      held = {};
    }
    auto* control = std::get_if<channel_message::Control>(&*received);
    if (control && !std::holds_alternative<msg::Ping>(control->msg) &&
        !std::holds_alternative<msg::Clipboard>(control->msg)) {
      session.peer_opened = true;
    }
    if (!control || !is_session_arm(control->msg)) continue;
    if (!kind_known && held.hold(control->msg)) continue;
    if (is_device_arm(control->msg)) {
      device_session_message(session, control->msg);
    } else {
      state.services.session_message(session, control->msg);
    }
  }
}

void end_session(SessionContext& session) {
  DaemonState& state = *session.state;
  const std::string& id = session.peer_id;
  shutdown_channel(*session.channel);

  // Everything the peer contributed is removed together with the registration, inside the
  // `connections` lock, so that a successor registering meanwhile keeps what it stores.
  bool control_returned = false;
  bool registered = state.connections.with_lock([&](auto& map) {
    auto found = map.find(id);
    if (found == map.end() || found->second != session.channel) return false;
    map.erase(found);
    state.discovered.with_lock(
        [&](DiscoveredDevices& devices) { devices.session_addrs.erase(id); });
    state.peer_screens.with_lock([&](auto& m) { m.erase(id); });
    state.peer_monitor_numbers.with_lock([&](auto& m) { m.erase(id); });
    state.peer_os.with_lock([&](auto& m) { m.erase(id); });
    state.superhost_peers.with_lock([&](auto& s) { s.erase(id); });
    state.control_source.with_lock([&](std::optional<ControlSource>& source) {
      if (source && source->id == id) {
        source.reset();
        control_returned = true;
      }
    });
    return true;
  });

  // The input route is this session's own: cleared whether or not a successor exists.
  bool route_cleared = state.input_route.with_lock([&](std::optional<DaemonSession>& route) {
    if (!route || *route != session.channel) return false;
    route.reset();
    return true;
  });
  if (route_cleared) state.services.clear_input_layout();

  if (registered) {
    forget_session(state, session.channel);
    if (state.services.take_drag_target(session.state, id)) {
      state.services.spawn([cancel = state.services.drag_cancel] { cancel(); });
    }
    state.services.superhost_peer_gone(id);
    if (control_returned) publish_event(ui_event::ControlReturned{});
    status_line(fmt::format("desconectado de {}", session.peer_name));
    state.services.refresh_input_layout(session.state);
    publish_event(ui_event::Changed{});
  }
  state.services.session_ended(session);
  session.extras.reset();
}

namespace {

// Runs the clean-up when the session's thread leaves it, whichever way it leaves: the end of the
// receive loop, or an exception out of an arm (which then goes on to the thread's panic report).
class SessionEnd {
 public:
  explicit SessionEnd(SessionContext& session) : session_(session) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    try {
      end_session(session_);
    } catch (...) {
      report_panic(fmt::format("fim da sessão com {}: {}", session_.peer_name,
                               describe_exception(std::current_exception())));
    }
  }

 private:
  SessionContext& session_;
};

}  // namespace

std::chrono::milliseconds session_send_timeout(std::chrono::milliseconds session_timeout) {
  return std::max(session_timeout / 2, std::chrono::milliseconds(1));
}

void peer_session(std::shared_ptr<DaemonState> state, DaemonSession channel,
                  std::string peer_name) {
  set_recv_timeout(*channel, state->options.session_timeout);
  set_send_timeout(*channel, session_send_timeout(state->options.session_timeout));
  SessionContext session{state, channel, channel->peer_id(), std::move(peer_name), false, nullptr};
  if (!register_session(*state, channel)) return;
  SessionEnd end(session);
  status_line(fmt::format("conectado a {}", session.peer_name));
  publish_event(ui_event::Changed{});
  state->services.write_owed_clipboard(state, channel);
  send_opening_messages(session);
  run_established_steps(session);
  receive_loop(session);
}

}  // namespace tovra
