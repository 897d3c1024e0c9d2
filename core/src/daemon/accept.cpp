#include "daemon/accept.h"

#include <fmt/format.h>
#include <malloc.h>

#include "daemon/device_arms.h"
#include "daemon/session.h"
#include "daemon/state.h"
#include "kit/display_path.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

using namespace std::chrono_literals;

namespace {
constexpr auto kAcceptRetryPause = 50ms;
// When this many connections have ended since the most that were alive at once, the burst is
// over and the memory its threads freed is given back to the system: the allocator keeps it for
// the process otherwise.
constexpr std::size_t kBurstOver = 16;
}  // namespace

void accept_loop(TcpListener listener, std::shared_ptr<DaemonState> state) {
  while (true) {
    auto socket = listener.accept();
    if (!socket) {
      // A failure that repeats at once (no descriptors left) must not spin the processor.
      state->options.clock->sleep_for(kAcceptRetryPause);
      continue;
    }
    admit_connection(state, std::move(*socket));
  }
}

namespace {

// The address without its port: "10.77.0.13", "[fe80::1]".
std::string source_of(const TcpSocket& socket) {
  auto address = socket.peer_address();
  return address ? address->host_text() : std::string{};
}

// Notes how many connections are alive now, when more are than ever since the last burst.
void note_connections(DaemonState& state) {
  const std::size_t live = state.pending_handshakes + state.served_total;
  std::size_t peak = state.connection_peak.load();
  while (live > peak && !state.connection_peak.compare_exchange_weak(peak, live)) {
  }
}

// After a connection ended: gives the memory of a burst back once enough of it has ended.
void after_connection_ended(DaemonState& state) {
  const std::size_t live = state.pending_handshakes + state.served_total;
  std::size_t peak = state.connection_peak.load();
  if (peak < live + kBurstOver) return;
  if (!state.connection_peak.compare_exchange_strong(peak, live)) return;
  malloc_trim(0);
}

// At the limit of all served connections, the accepted socket is refused; the first refusal since
// a connection was last admitted is told.
bool room_for_one_more(DaemonState& state) {
  const bool full = state.served_total >= state.options.max_served_connections;
  bool tell = false;
  state.served.with_lock([&](ServedConnections& served) {
    tell = full && !served.refusing_all;
    served.refusing_all = full;
  });
  if (tell) {
    status_line(
        fmt::format("recusando conexões recebidas: {} já abertas", state.served_total.load()));
  }
  return !full;
}

// Counts a connection from `source` as pending unless a limit is reached.
bool take_pending(DaemonState& state, const std::string& source) {
  return state.pending_by_source.with_lock([&](auto& by_source) {
    std::size_t& from_source = by_source[source];
    if (state.pending_handshakes >= state.options.max_pending_handshakes ||
        from_source >= state.options.max_pending_per_source) {
      if (from_source == 0) by_source.erase(source);
      return false;
    }
    ++from_source;
    ++state.pending_handshakes;
    note_connections(state);
    return true;
  });
}

void give_back_pending(DaemonState& state, const std::string& source) {
  state.pending_by_source.with_lock([&](auto& by_source) {
    auto found = by_source.find(source);
    if (found != by_source.end() && --found->second == 0) by_source.erase(found);
    --state.pending_handshakes;
  });
  after_connection_ended(state);
}

}  // namespace

bool admit_connection(const std::shared_ptr<DaemonState>& state, TcpSocket socket) {
  // A connection counts as pending from here until its Hello is done: unauthenticated peers can
  // hold at most this many threads and sockets, and one address only a few of them.
  Admission admission{source_of(socket), std::chrono::steady_clock::now()};
  if (!room_for_one_more(*state)) return false;               // the socket closes here
  if (!take_pending(*state, admission.source)) return false;  // and here
  auto held = std::make_shared<TcpSocket>(std::move(socket));
  bool started = state->services.spawn(
      [state, held, admission] { connection_thread(state, std::move(*held), admission); });
  if (!started) {
    give_back_pending(*state, admission.source);
    return false;
  }
  return true;
}

std::size_t role_connection_bound(Role role) {
  switch (role) {
    case Role::Desk:
      return 16;
    case Role::Transfer:
      return 8;
    case Role::Daemon:
    case Role::Clipboard:
    case Role::Drop:
    case Role::Audio:
      return 4;
    case Role::Probe:
    case Role::Stream:
    case Role::Mirror:
      return 2;
    case Role::Pair:
      return 0;
  }
  return 0;
}

std::optional<std::chrono::milliseconds> role_recv_timeout(Role role) {
  switch (role) {
    case Role::Transfer:
    case Role::Clipboard:
    case Role::Drop:
      return 30s;
    case Role::Probe:
    case Role::Stream:
    case Role::Audio:
    case Role::Desk:
      return 20s;
    case Role::Mirror:
      return 10s;
    case Role::Daemon:
    case Role::Pair:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Rect> mirror_target(DaemonState& state, const std::string& phone_id) {
  auto chosen = state.settings.with_lock([&](Settings& s) -> std::optional<uint32_t> {
    auto found = s.phone_screens.find(phone_id);
    if (found == s.phone_screens.end() || found->second.computer != state.local_id()) {
      return std::nullopt;
    }
    return found->second.monitor;
  });
  auto monitors = state.local_monitors.copy();
  if (!monitors) monitors = state.services.input_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  if (chosen) {
    auto numbers = state.services.monitor_numbers(*monitors);
    for (size_t i = 0; i < numbers.size() && i < monitors->size(); ++i) {
      if (numbers[i] == *chosen) return (*monitors)[i];
    }
  }
  return monitors->front();
}

namespace {

// Leaves the pending count once, when the connection is admitted or dropped.
class PendingSlot {
 public:
  PendingSlot(DaemonState& state, std::string source)
      : state_(&state), source_(std::move(source)) {}
  ~PendingSlot() { release(); }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  void release() {
    if (state_) give_back_pending(*state_, source_);
    state_ = nullptr;
  }

 private:
  DaemonState* state_;
  std::string source_;
};

// A connection past its Hello, counted among the served ones of its peer and role while it lives.
class ServedSlot {
 public:
  explicit ServedSlot(DaemonState& state) : state_(&state) {}
  ~ServedSlot() {
    if (!taken_) return;
    state_->served.with_lock([&](ServedConnections& served) {
      auto found = served.by_peer_role.find(key_);
      if (found != served.by_peer_role.end() && --found->second == 0) {
        served.by_peer_role.erase(found);
      }
      --state_->served_total;
    });
    after_connection_ended(*state_);
  }
  ServedSlot(const ServedSlot&) = delete;
  ServedSlot& operator=(const ServedSlot&) = delete;

  // Counts the connection, or refuses it at its role's bound for the peer or at the limit of
  // all; the first refusal since the peer's last admitted connection of the role is told.
  bool take(const Peer& peer, Role role) {
    key_ = {peer.id, role};
    const std::size_t bound = role_connection_bound(role);
    std::optional<std::size_t> refused;  // how many are open, when refused and to be told
    state_->served.with_lock([&](ServedConnections& served) {
      auto found = served.by_peer_role.find(key_);
      const std::size_t open = found == served.by_peer_role.end() ? 0 : found->second;
      if (open >= bound || state_->served_total >= state_->options.max_served_connections) {
        if (served.refusing.insert(key_).second) refused = open;
        return;
      }
      served.refusing.erase(key_);
      ++served.by_peer_role[key_];
      ++state_->served_total;
      taken_ = true;
    });
    if (taken_) {
      note_connections(*state_);
    } else if (refused) {
      status_line(fmt::format("recusando conexões {} de {}: {} já abertas", role_name(role),
                              peer.name, *refused));
    }
    return taken_;
  }

 private:
  DaemonState* state_;
  std::pair<std::string, Role> key_;
  bool taken_ = false;
};

void log_failure(std::string_view line, const std::string& name, const Status& result,
                 bool whole_chain) {
  if (result) return;
  status_line(fmt::format(fmt::runtime(line), name,
                          whole_chain ? result.error().chain() : result.error().message()));
}

void dispatch(RoleConnection connection, Role role) {
  DaemonState& state = *connection.state;
  const RoleHandlers& roles = state.services.roles;
  if (auto timeout = role_recv_timeout(role)) set_recv_timeout(*connection.channel, *timeout);
  if (role != Role::Daemon && role != Role::Pair) {
    state.track_role_channel(connection.peer_id, connection.channel, role);
  }
  const std::string name = connection.peer_name;
  switch (role) {
    case Role::Daemon:
    case Role::Pair:
      return;  // handled by the caller
    case Role::Transfer: {
      auto path = roles.transfer(connection);
      if (path) {
        publish_event(
            ui_event::FileReceived{escape_log_text(name), escape_log_text(display_path(*path))});
      } else {
        status_line(
            fmt::format("falha ao receber arquivo de {}: {}", name, path.error().message()));
      }
      return;
    }
    case Role::Probe:
      return log_failure("a medição de rede com {} falhou: {}", name, roles.probe(connection),
                         false);
    case Role::Stream:
      return log_failure("a imagem de {} não pôde ser mostrada: {}", name, roles.stream(connection),
                         false);
    case Role::Clipboard: {
      auto set = roles.clipboard(connection);
      if (set) {
        // A watcher that is gone drops the set without a message.
        (void)state.clipboard_inbox.send(
            ClipboardArrival{name, std::move(*set), connection.peer_id});
      } else {
        status_line(fmt::format("o que {} copiou não chegou: {}", name, set.error().message()));
      }
      return;
    }
    case Role::Drop: {
      auto items = roles.drop(connection);
      if (items) {
        roles.drop_arrived(connection, std::move(*items));
      } else {
        status_line(fmt::format("os arquivos arrastados de {} não chegaram: {}", name,
                                items.error().message()));
      }
      return;
    }
    case Role::Mirror: {
      // Only a phone shows its screen here: the decoder is not offered to a computer, nor to a
      // device of unknown kind.
      if (device_kind(state, connection.peer_id) != PeerKind::phone) {
        status_line(fmt::format(
            "a tela de {} não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui",
            name));
        shutdown_channel(*connection.channel);
        return;
      }
      auto target = mirror_target(state, connection.peer_id);
      log_failure("a tela de {} não pôde ser mostrada: {}", name, roles.mirror(connection, target),
                  false);
      publish_event(ui_event::Changed{});
      return;
    }
    case Role::Audio:
      return log_failure("o som com {} parou: {}", name, roles.audio(connection), true);
    case Role::Desk: {
      bool serving = state.superhost_peers.with_lock(
          [&](auto& set) { return set.contains(connection.peer_id); });
      if (!serving) {
        (void)send_msg(*connection.channel,
                       msg::DeskBye{"este computador não está mandando as telas para você"});
        shutdown_channel(*connection.channel);
        return;
      }
      return log_failure("a mesa remota com {} parou: {}", name, roles.desk(connection), true);
    }
  }
}

}  // namespace

void connection_thread(std::shared_ptr<DaemonState> state, TcpSocket socket, Admission admission) {
  PendingSlot pending(*state, admission.source);
  auto dropped = [](const Error& error) {
    status_line(fmt::format("conexão recebida descartada: {}", error.message()));
  };
  // One deadline from the accept to the end of Hello, whatever the peer trickles.
  ChannelOptions options = state->options.channel_options();
  options.opening_deadline = admission.accepted_at + state->options.handshake_timeout;
  auto channel =
      noise_handshake(std::move(socket), state->private_key, NoiseRole::responder, options);
  if (!channel) return dropped(channel.error());
  auto peer = find_peer((*channel)->peer_id());
  if (!peer) {
    shutdown_channel(**channel);
    return dropped(Error("dispositivo não pareado"));
  }
  auto hello = hello_exchange(**channel, state->local_name(), Role::Daemon);
  if (!hello) {
    shutdown_channel(**channel);
    return dropped(hello.error());
  }
  pending.release();
  if (hello->role == Role::Pair) {
    shutdown_channel(**channel);
    return dropped(Error("pedido de pareamento fora do modo de pareamento"));
  }
  ServedSlot served(*state);
  if (!served.take(*peer, hello->role)) {
    shutdown_channel(**channel);
    return;
  }
  if (hello->role == Role::Daemon) {
    peer_session(state, std::move(*channel), peer->name);
    return;
  }
  std::shared_ptr<SecureChannel> shared = std::move(*channel);
  dispatch(RoleConnection{state, shared, peer->id, peer->name}, hello->role);
  shutdown_channel(*shared);
}

}  // namespace tovra
