/*
 * Completes a DaemonServices so that the daemon can call its members without testing them first.
 * Members the caller has set are kept; an empty one gets a fallback that does nothing, reports
 * nothing or fails, except for a few that do real work. This matters because calling an empty
 * std::function throws std::bad_function_call, which in end_session, for example, would skip the
 * rest of the clean-up. Filling a set a second time changes nothing, as no member is empty by
 * then.
 */
#include "daemon/services.h"

#include "daemon/device_arms.h"
#include "transfer/file_transfer.h"

namespace tovra {

DaemonServices daemon_services_defaults() {
  DaemonServices services;
  // The member initialisers have already set roles and spawn, so here this call supplies the other
  // members.
  fill_missing_services(services);
  return services;
}

void fill_missing_services(DaemonServices& services) {
  auto fill = [](auto& member, auto fallback) {
    if (!member) member = std::move(fallback);
  };
  // Role handlers are filled one by one, so a caller that replaces only transfer still gets the
  // defaults for the other roles.
  RoleHandlers roles = default_role_handlers();
  fill(services.roles.transfer, roles.transfer);
  fill(services.roles.probe, roles.probe);
  fill(services.roles.stream, roles.stream);
  fill(services.roles.clipboard, roles.clipboard);
  fill(services.roles.drop, roles.drop);
  fill(services.roles.drop_arrived, roles.drop_arrived);
  fill(services.roles.mirror, roles.mirror);
  fill(services.roles.audio, roles.audio);
  fill(services.roles.desk, roles.desk);
  fill(services.spawn, system_spawner());
  DaemonServices defaults;
  // This gives an empty optional, which is distinct from a list with no monitors in it.
  defaults.input_monitors = [] { return std::optional<std::vector<Rect>>{}; };
  defaults.monitor_numbers = [](const std::vector<Rect>& monitors) {
    std::vector<uint32_t> numbers;
    // Three monitors are numbered 1, 2, 3; an empty list gives no numbers. The result has one
    // number per monitor, in the order given.
    for (size_t i = 0; i < monitors.size(); ++i) numbers.push_back(static_cast<uint32_t>(i + 1));
    return numbers;
  };
  defaults.refresh_input_layout = [](const std::shared_ptr<DaemonState>&) {};
  defaults.clear_input_layout = [] {};
  defaults.superhost_peer_gone = [](const std::string&) {};
  // With false, end_session starts no thread to run drag_cancel.
  defaults.take_drag_target = [](const std::shared_ptr<DaemonState>&, const std::string&) {
    return false;
  };
  defaults.drag_cancel = [] {};
  defaults.push_clipboard_to_peer = [](std::shared_ptr<DaemonState>, std::shared_ptr<SecureChannel>,
                                       bool) {};
  defaults.write_owed_clipboard = [](const std::shared_ptr<DaemonState>&,
                                     const std::shared_ptr<SecureChannel>&) {};
  // This fallback does real work: it passes the call on to the phone_screen_target function, which
  // takes the state by reference.
  defaults.phone_screen_target = [](const std::shared_ptr<DaemonState>& state,
                                    const std::string& phone_id) {
    return phone_screen_target(*state, phone_id);
  };
  // Failing, instead of returning 0, lets the caller tell a missing feature from a computer that
  // has no monitor to offer.
  defaults.count_desk_monitors = []() -> Result<uint32_t> {
    return std::unexpected(Error(std::string(kNotBuiltYet)));
  };
  defaults.superhost_peer_seen = [](const std::string&, const std::string&, const SocketAddress&,
                                    uint32_t) {};
  defaults.superhost_switch = [](bool) {};
  defaults.superhost_snapshot = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
  defaults.superhost_closed = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
  defaults.list_mirrors = [] { return std::vector<std::string>{}; };
  defaults.close_mirror = [](const std::string&) {};
  // The dial_back callable is dropped without being called, so this opens no connection.
  defaults.answer_audio_call = [](const std::string&,
                                  std::function<Result<std::shared_ptr<SecureChannel>>()>) {};
  defaults.on_audio_take = [](const std::string&, uint64_t) {};
  defaults.load_audio_settings = [] { return AudioSwitches{}; };
  // Reports success though nothing is stored: with both defaults in place, a load after a save
  // still gives all switches off.
  defaults.save_audio_settings = [](const AudioSwitches&) -> Status { return {}; };
  defaults.end_peer_connections = [](const std::string&) {};
  defaults.send_file_to_peer = [](SecureChannel& channel, const std::string& path,
                                  const std::string& peer_name) -> Status {
    return tovra::send_file_to_peer(channel, path, peer_name);
  };
  defaults.session_message = [](SessionContext&, const Msg&) {};
  defaults.session_ended = [](SessionContext&) {};
  defaults.end_silent_control = [](const std::shared_ptr<DaemonState>&,
                                   const std::shared_ptr<SecureChannel>&) { return false; };
  // Each fallback above takes effect only through its line here. A new member needs both, or it
  // stays empty and its first call throws.
  fill(services.input_monitors, defaults.input_monitors);
  fill(services.monitor_numbers, defaults.monitor_numbers);
  fill(services.refresh_input_layout, defaults.refresh_input_layout);
  fill(services.clear_input_layout, defaults.clear_input_layout);
  fill(services.superhost_peer_gone, defaults.superhost_peer_gone);
  fill(services.take_drag_target, defaults.take_drag_target);
  fill(services.drag_cancel, defaults.drag_cancel);
  fill(services.push_clipboard_to_peer, defaults.push_clipboard_to_peer);
  fill(services.write_owed_clipboard, defaults.write_owed_clipboard);
  fill(services.phone_screen_target, defaults.phone_screen_target);
  fill(services.count_desk_monitors, defaults.count_desk_monitors);
  fill(services.superhost_peer_seen, defaults.superhost_peer_seen);
  fill(services.superhost_switch, defaults.superhost_switch);
  fill(services.superhost_snapshot, defaults.superhost_snapshot);
  fill(services.superhost_closed, defaults.superhost_closed);
  fill(services.list_mirrors, defaults.list_mirrors);
  fill(services.close_mirror, defaults.close_mirror);
  fill(services.answer_audio_call, defaults.answer_audio_call);
  fill(services.on_audio_take, defaults.on_audio_take);
  fill(services.load_audio_settings, defaults.load_audio_settings);
  fill(services.save_audio_settings, defaults.save_audio_settings);
  fill(services.end_peer_connections, defaults.end_peer_connections);
  fill(services.send_file_to_peer, defaults.send_file_to_peer);
  fill(services.session_message, defaults.session_message);
  fill(services.session_ended, defaults.session_ended);
  fill(services.end_silent_control, defaults.end_silent_control);
}

}  // namespace tovra
