/*
 * Connects the pages' update commands to the watcher and to the install. Checks travel as requests
 * over a channel to the watcher's thread, while installs from either side meet in one shared gate
 * that lets a single one through. In a build that is not configured, the status is a fixed text,
 * changes and installs are refused, and no watcher starts. The functions at the end supply the
 * hooks that tie this to the running program.
 */
#include "ui/update_bridge.h"

#include "daemon/state.h"
#include "daemon/ui_ops.h"
#include "input/x11_idle.h"
#include "kit/json_write.h"
#include "state/config_dir.h"
#include "ui/ui_log.h"
#include "update/build_settings.h"
#include "update/check.h"
#include "update/install.h"
#include "update/prefs.h"
#include "update/update_state.h"

namespace tovra::ui {

namespace {

constexpr std::string_view kNotConfigured = "atualização automática não configurada neste build";

}  // namespace

UpdateSetup build_update_setup() {
  return updates_configured() ? UpdateSetup::configured : UpdateSetup::not_configured;
}

UpdateBridge::UpdateBridge(UpdateBridgeHooks hooks, UpdateSetup setup)
    : hooks_(std::move(hooks)), setup_(setup), gate_(std::make_shared<InstallGate>()) {
  // The gate gets its own copy of the hook because the watcher's thread can still use it after the
  // bridge is gone.
  gate_->install_and_restart = hooks_.install_and_restart;
}

std::string UpdateBridge::status_json() {
  if (!configured()) return std::string(kUpdatesNotConfiguredJson);
  std::string out = update_status_json(hooks_.status());
  // An unset hook counts as no open folder.
  if (auto folder = hooks_.open_folder ? hooks_.open_folder() : std::nullopt) {
    // The new member is spliced in after a comma, so the status must be an object with at least
    // one member. {"estado":"pronta"} with folder /opt/x becomes
    // {"estado":"pronta","pasta_aberta":"/opt/x"}.
    out.pop_back();  // the object's closing brace
    out += ",\"pasta_aberta\":";
    json::write_string(out, *folder);
    out += '}';
  }
  return out;
}

bool UpdateBridge::automatic() { return configured() && hooks_.automatic(); }

Status UpdateBridge::set_automatic(bool on) {
  if (!configured()) return fail(std::string(kNotConfigured));
  // A failed write returns before the wake, so the watcher is woken only once the flag is stored.
  // Switching off wakes nobody.
  if (auto written = hooks_.write_automatic(on); !written) return written;
  if (on) requests_.wake(UpdateRequest::check_now);
  return {};
}

void UpdateBridge::check_now() { requests_.wake(UpdateRequest::check_now); }

Status UpdateBridge::install() {
  if (!configured()) return fail(std::string(kNotConfigured));
  // Success here means only that the request was handed over; the download and install happen
  // later on the watcher's thread.
  if (hooks_.status().estado != UpdateEstado::pronta) {
    requests_.wake(UpdateRequest::install_now);
    return {};
  }
  return install_once(InstallStart::asked);
}

Status UpdateBridge::install_once(InstallStart start) { return gate_->run(start); }

// The mutex covers the flags but not the install itself, so a second caller is refused at once
// instead of waiting for the first to finish.
Status UpdateBridge::InstallGate::run(InstallStart start) {
  {
    std::lock_guard lock(mutex);
    if (installing || restarted) return fail("uma instalação já está em andamento");
    installing = true;
  }
  Status done = install_and_restart(start);
  std::lock_guard lock(mutex);
  // Cleared after a failure too, so a failed install can be tried again.
  installing = false;
  // The new program is starting and this one is ending: nothing may install again.
  if (done) restarted = true;
  return done;
}

void UpdateBridge::start_watcher(UpdateWatcherHooks hooks, UpdateWatcherTimes times) {
  if (!configured()) {
    // No watcher: no check at start or later, and requests from the pages go nowhere.
    if (hooks.log) {
      hooks.log(
          "atualização: este build não tem servidor de atualização ou chave; nenhuma procura");
    }
    return;
  }
  // The thread holds the gate, not the bridge: it may still be in a pass when the bridge goes.
  hooks.install_and_restart = [gate = gate_](InstallStart start) { return gate->run(start); };
  auto [sender, receiver] = mpsc::channel<UpdateRequest>();
  // Connected before the thread starts, so a request made in between waits in the channel.
  requests_.connect(std::move(sender));
  std::thread([hooks = std::move(hooks), times, receiver = std::move(receiver)]() mutable {
    UpdateWatcher watcher(std::move(hooks), times);
    watcher.run(std::move(receiver));
  }).detach();
}

// The hooks that capture `daemon` share ownership of it, so it stays alive as long as the watcher
// holds them. The install hook is left unset here, since start_watcher puts the gate in its place.
UpdateWatcherHooks program_watcher_hooks(std::shared_ptr<DaemonState> daemon) {
  UpdateWatcherHooks hooks;
  hooks.check = [](bool allowed) { return download_update(kProgramVersion, allowed); };
  hooks.status = current_update_status;
  hooks.urgent = ready_update_is_urgent;
  hooks.automatic = read_update_prefs;
  hooks.idle_seconds = idle_seconds;
  hooks.control_in_progress = [daemon] {
    // Takes a new snapshot at each call; control in either direction counts as in progress.
    UiState state = status_snapshot(daemon);
    return state.controlling.has_value() || state.controlled_by.has_value();
  };
  // The desks viewed here run as children of the supervisor; those served run as connections.
  hooks.transfer_or_desk_running = [daemon] {
    return daemon->has_role_channel({Role::Transfer, Role::Clipboard, Role::Drop, Role::Desk}) ||
           !daemon->services.superhost_snapshot().empty();
  };
  hooks.log = [](std::string line) { log_ui_line(std::move(line)); };
  hooks.flag_folder = config_dir();
  return hooks;
}

UpdateBridgeHooks program_bridge_hooks(std::function<Status(InstallStart)> install_and_restart) {
  auto open_folder = []() -> std::optional<std::string> {
    // A packaged program never reports an open folder, and neither does one whose folder cannot be
    // determined.
    if (is_packaged()) return std::nullopt;
    auto folder = program_folder();
    if (!folder || !folder_open_to_others(*folder)) return std::nullopt;
    return folder->string();
  };
  // Filled by position: the order must follow the members of UpdateBridgeHooks.
  return UpdateBridgeHooks{current_update_status, read_update_prefs, write_update_prefs,
                           std::move(install_and_restart), std::move(open_folder)};
}

}  // namespace tovra::ui
