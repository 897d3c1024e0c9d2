// What the daemon calls of the features around it: input sharing (monitors, layout, drags),
// remote screens, the clipboard, and the arms of the daemon session that later features add. Each
// member is set by daemon_services_defaults() to the behaviour of a build without that feature,
// and the program (or a test) replaces the ones it has. Read-only once the daemon starts; the
// callables are called from many threads and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/role_handlers.h"
#include "daemon/spawn.h"
#include "kit/error.h"
#include "wire/channel.h"
#include "wire/msg.h"
#include "wire/socket_address.h"
#include "wire/wire_types.h"

namespace tovra {

class DaemonState;
struct SessionContext;

// The sound settings Deroz Uzer changes: whether this computer listens to its peers' sound (and
// since when, Unix milliseconds) and whether its own sound is muted meanwhile.
struct AudioSwitches {
  bool listen = false;
  bool mute_source = false;
  uint64_t since = 0;
  bool operator==(const AudioSwitches&) const = default;
};

struct DaemonServices {
  RoleHandlers roles = default_role_handlers();
  // Starts the daemon's worker threads (accepted connections, dials, helper threads).
  Spawner spawn = system_spawner();

  // The local monitors in virtual-desktop pixels, or none (TOVRA_NO_INPUT, no monitor, or no
  // monitor support in this build). Default: none.
  std::function<std::optional<std::vector<Rect>>()> input_monitors;
  // The display number of each given monitor. Default: position in the list plus 1.
  std::function<std::vector<uint32_t>(const std::vector<Rect>&)> monitor_numbers;
  // Recomputes where local input goes. Default: nothing.
  std::function<void(const std::shared_ptr<DaemonState>&)> refresh_input_layout;
  // apply_input_layout with no layout: ends a control in progress. Default: nothing.
  std::function<void()> clear_input_layout;
  // The Deroz Uzer supervisor forgets a desk source. Default: nothing.
  std::function<void(const std::string& peer_id)> superhost_peer_gone;
  // Whether a local drag was being handed over to this peer (and forget it). Default: false.
  std::function<bool(const std::shared_ptr<DaemonState>&, const std::string& peer_id)>
      take_drag_target;
  // Cancels a local drag in progress; run on a thread of its own. Default: nothing.
  std::function<void()> drag_cancel;
  // Gives a session the clipboard, on a thread of its own: a new phone session the current text;
  // a computer's session, when it opens or answers again after a silence, what it has not
  // received yet. Default: nothing.
  std::function<void(std::shared_ptr<DaemonState>, std::shared_ptr<SecureChannel>, bool to_phone)>
      push_clipboard_to_peer;
  // Writes on a computer's new session, before anything else, the text it is owed (see
  // push_clipboard_to_peer), so that it comes ahead of everything the session sends. Runs on the
  // session's thread and does not wait for the peer. Default: nothing.
  std::function<void(const std::shared_ptr<DaemonState>&, const std::shared_ptr<SecureChannel>&)>
      write_owed_clipboard;
  // The label of the local monitor chosen for a phone's screen, or none. Default: none.
  std::function<std::optional<std::string>(const std::shared_ptr<DaemonState>&,
                                           const std::string& phone_id)>
      phone_screen_target;

  // --- remote desks (Deroz Uzer) and phone screens ---
  // How many local monitors this computer can serve as remote desks. Default: fails with
  // kNotBuiltYet.
  std::function<Result<uint32_t>()> count_desk_monitors;
  // The Deroz Uzer supervisor learns a desk source: the peer, its name, where its desks are served
  // and how many monitors it offers. Called under the settings lock: it must take no lock of the
  // daemon state. Default: nothing.
  std::function<void(const std::string& peer_id, const std::string& peer_name,
                     const SocketAddress& address, uint32_t monitors)>
      superhost_peer_seen;
  // Switches the Deroz Uzer supervisor on or off. Default: nothing.
  std::function<void(bool on)> superhost_switch;
  // The remote desks running here as (peer name, monitor number), sorted. Default: none.
  std::function<std::vector<std::pair<std::string, uint32_t>>()> superhost_snapshot;
  // The remote desks the user closed here, the same way. Default: none.
  std::function<std::vector<std::pair<std::string, uint32_t>>()> superhost_closed;
  // The ids of the phones whose screen session is open. Default: none.
  std::function<std::vector<std::string>()> list_mirrors;
  // Ends the screen session of a phone, if one is open. Default: nothing.
  std::function<void(const std::string& phone_id)> close_mirror;

  // --- sound ---
  // A computer asks to be called back on an audio connection; `dial_back` opens it. Default:
  // nothing.
  std::function<void(const std::string& peer_name,
                     std::function<Result<std::shared_ptr<SecureChannel>>()> dial_back)>
      answer_audio_call;
  // A computer now takes the sound, having switched its listening on at `since`. Default: nothing.
  std::function<void(const std::string& peer_name, uint64_t since)> on_audio_take;

  // The stored sound settings. Default: all off.
  std::function<AudioSwitches()> load_audio_settings;
  // Stores the sound settings. Default: nothing.
  std::function<Status(const AudioSwitches&)> save_audio_settings;

  // Ends every connection a feature holds with a device being forgotten (remote desk, sound,
  // transfers in progress). Default: nothing.
  std::function<void(const std::string& peer_id)> end_peer_connections;

  // --- files ---
  // Sends one file on a Transfer connection to the named peer. Default: send_file_to_peer.
  std::function<Status(SecureChannel& channel, const std::string& path,
                       const std::string& peer_name)>
      send_file_to_peer;

  // The arms of the daemon session: every received control message other than the ones the
  // session frame drops itself (Hello, Ping, Unknown, ...), on the session's thread, one at a time.
  // Default: the message is dropped.
  std::function<void(SessionContext&, const Msg&)> session_message;
  // Called once at the end of every session that registered, after the clean-up of the frame,
  // for the per-session values of the arms (held keys, translator). Default: nothing.
  std::function<void(SessionContext&)> session_ended;
  // The liveness check found the session silent for longer than the silence limit (any thread):
  // when its peer controls this computer, every key and button it holds here goes up now and its
  // control ends; true then. Default: false.
  std::function<bool(const std::shared_ptr<DaemonState>&, const std::shared_ptr<SecureChannel>&)>
      end_silent_control;
};

// Every member set to the behaviour of a build without the feature.
DaemonServices daemon_services_defaults();
// Sets every empty member (and every empty role handler) to its default; the daemon state does
// this with what it is given, so a caller sets only the members it has.
void fill_missing_services(DaemonServices& services);

}  // namespace tovra
