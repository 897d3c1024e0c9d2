/*
 * Brings the daemon up in one pass: the identity, a listening socket, the discovery announcement
 * and the settings are gathered into one DaemonState, which the hooks and the worker threads then
 * share. A failure before that state exists is returned to the caller and no worker has been
 * started. After that point a thread that cannot be started is only reported, and the start goes
 * on without it.
 */
#include "daemon/start.h"

#include <fmt/format.h>

#include "daemon/accept.h"
#include "daemon/dial.h"
#include "daemon/housekeeping.h"
#include "daemon/liveness.h"
#include "daemon/spawn.h"
#include "discovery/mdns.h"
#include "state/identity.h"
#include "state/log.h"
#include "state/panic.h"
#include "state/settings.h"
#include "transfer/file_transfer.h"
#include "transfer/safe_names.h"

namespace tovra {

namespace {

void start_thread(std::string_view name, std::function<void()> body) {
  if (!spawn_detached(name, std::move(body))) {
    report_panic(fmt::format("não foi possível iniciar a thread {}", name));
  }
}

}  // namespace

Result<std::shared_ptr<DaemonState>> start_daemon(std::optional<Edge> default_edge,
                                                  DaemonConfig config) {
  auto identity = load_or_create_identity();
  if (!identity) return std::unexpected(identity.error());

  // Port 0 lets the system choose a free port, so the real number is read back from the socket
  // before it is announced and stored in the state.
  auto listener = TcpListener::bind(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (!listener) return std::unexpected(listener.error());
  auto address = listener->local_address();
  if (!address) return std::unexpected(address.error());
  const uint16_t port = address->port();

  auto browse = mdns_advertise(identity->public_key, identity->name, port, AnnounceMode::run);
  if (!browse) return std::unexpected(browse.error());
  browse->daemon->keep_resolver_slots(is_paired_instance);

  // A file that cannot be read now may be whole: start with the defaults, but save nothing over it
  // until it has been read.
  auto settings = read_settings();
  if (!settings) {
    status_line(fmt::format("não consegui ler settings.json ({}); uso os padrões até conseguir",
                            settings.error().message()));
  }
  auto [inbox, inbox_receiver] = mpsc::channel<ClipboardArrival>();
  // The identity is moved away here; its key and name had to be read for the announcement before
  // this.
  auto created = DaemonState::create(
      DaemonStateInit{std::move(*identity), port, default_edge, settings.value_or(Settings{}),
                      std::move(inbox), config.options, std::move(config.services)});
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<DaemonState> state = std::move(*created);
  // Set before the hooks and threads below receive the state, so that none of them meets the
  // default settings without this mark.
  state->settings_unread.store(!settings);

  DaemonStartHooks& hooks = config.hooks;
  if (default_edge && hooks.start_input_forwarding) hooks.start_input_forwarding(state);
  if (hooks.spawn_audio_receiver) hooks.spawn_audio_receiver(make_audio_connector(state));

  status_line(fmt::format("tovra rodando como \"{}\" na porta {}", state->local_name(), port));

  // The switch is copied out, so the service call below runs with the settings lock released.
  bool super_host = state->settings.with_lock([](Settings& s) { return s.super_host; });
  if (super_host) {
    status_line(
        "Deroz Uzer ligado: as telas dos outros computadores abrem aqui, cada monitor numa mesa");
    state->services.superhost_switch(true);
  }

  auto watcher = hooks.clipboard_watcher;
  if (!watcher) {
    // With no watcher hook, this one takes arrivals and discards them, so they do not pile up in
    // the inbox; it ends when recv yields nothing.
    watcher = [](mpsc::Receiver<ClipboardArrival> arrivals, std::shared_ptr<DaemonState>) {
      while (arrivals.recv()) {
      }
    };
  }
  // std::function needs a copyable body, so the receiver sits behind a shared_ptr and is moved out
  // once, when the thread runs.
  auto held_inbox = std::make_shared<mpsc::Receiver<ClipboardArrival>>(std::move(inbox_receiver));
  start_thread("área de transferência",
               [watcher, held_inbox, state] { watcher(std::move(*held_inbox), state); });
  // Files whose reception a killed process cut short go before any new one arrives.
  const auto received = downloads_dir();
  if (const size_t removed = remove_unfinished_receives(received); removed > 0) {
    status_line(fmt::format("apaguei {} arquivo(s) recebido(s) pela metade em {}", removed,
                            received.string()));
  }
  auto held_listener = std::make_shared<TcpListener>(std::move(*listener));
  start_thread("conexões recebidas",
               [held_listener, state] { accept_loop(std::move(*held_listener), state); });
  auto held_browse = std::make_shared<BrowseHandle>(std::move(*browse));
  // The lambda holds the browse handle for as long as dial_discovered runs, even though `found` is
  // moved out of it.
  start_thread("discador", [held_browse, state] {
    dial_discovered(std::move(held_browse->found), held_browse->daemon, state);
  });
  start_thread("manutenção", [state] { housekeeping_loop(state); });
  start_thread("sinais de vida", [state] { liveness_loop(state); });
  return state;
}

}  // namespace tovra
