// The operations through which the user interface reads and changes the running daemon. Each runs
// on the calling command's thread, takes the parts of the state one at a time and holds no lock
// while it saves files, sends or calls the remote-desk supervisor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/state.h"
#include "kit/error.h"
#include "kit/json_record.h"
#include "state/device_list.h"
#include "state/settings.h"
#include "wire/wire_types.h"

namespace tovra {

// One remote desk running here: the peer's name and the monitor number, written as [name, number].
struct DeskRow {
  std::string peer;
  uint32_t monitor = 0;
  auto operator<=>(const DeskRow&) const = default;
};

// The snapshot the pages show; ui_state_json writes its members in the order declared.
struct UiState {
  std::string id;
  std::string name;
  std::string os;
  std::vector<Rect> monitors;
  std::vector<uint32_t> monitor_numbers;
  // This computer accepts control from its peers (it keeps a list of its monitors).
  bool controllable = false;
  // Input capture has started in this process.
  bool capturing = false;
  std::vector<PeerView> peers;
  Settings settings;
  // The name of the computer this one controls now, and its id, which alone tells two computers of
  // one name apart (the tray panel marks that device by it).
  std::optional<std::string> controlling;
  std::optional<std::string> controlling_id;
  // The same for the computer that controls this one now.
  std::optional<std::string> controlled_by;
  std::optional<std::string> controlled_by_id;
  // The last clipboard contents received from a peer.
  std::optional<ClipSummary> last_clip;
  // The remote desks running here: (peer name, monitor number), sorted.
  std::vector<DeskRow> desks;
  // The remote desks the user closed here, the same way: they stay closed until Deroz Uzer is
  // switched on again.
  std::vector<DeskRow> desks_closed;
  // The display names of the peers that have Deroz Uzer on.
  std::vector<std::string> super_hosts;

  static constexpr std::string_view type_name = "UiState";
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("id", &UiState::id),
                      field("name", &UiState::name),
                      field("os", &UiState::os),
                      field("monitors", &UiState::monitors),
                      field("monitor_numbers", &UiState::monitor_numbers),
                      field("controllable", &UiState::controllable),
                      field("capturing", &UiState::capturing),
                      field("peers", &UiState::peers),
                      field("settings", &UiState::settings),
                      field("controlling", &UiState::controlling),
                      field("controlling_id", &UiState::controlling_id),
                      field("controlled_by", &UiState::controlled_by),
                      field("controlled_by_id", &UiState::controlled_by_id),
                      field("last_clip", &UiState::last_clip),
                      field("desks", &UiState::desks),
                      field("desks_closed", &UiState::desks_closed),
                      field("super_hosts", &UiState::super_hosts)};
  }
};

// The snapshot as the pages read it: one compact JSON object.
std::string ui_state_json(const UiState& ui);

UiState status_snapshot(const std::shared_ptr<DaemonState>& state);

// The settings a page sends back: the whole record, every member present (super_host_audio
// excepted, which is absent while Deroz Uzer holds nothing). A missing member is an error, never a
// default.
[[nodiscard]] Result<Settings> parse_page_settings(std::string_view text);

// Applies what the user changed on the page: every member and every placement or phone-screen entry
// of `wanted` that differs from `read` (the settings the page last read) replaces the stored one,
// which keeps whatever changed meanwhile elsewhere (a peer's newer arrangement). Entries moved here
// are stamped with the current time. The merge, its checks and the save happen under one lock of
// the settings; when the save fails the previous settings stay in force and the error says so.
// Afterwards the changes are announced: Deroz Uzer switched, phone screens shared, Arrange sent to
// each connected peer whose placement changed, the input route refreshed.
[[nodiscard]] Status apply_settings(const std::shared_ptr<DaemonState>& state, const Settings& read,
                                    Settings wanted);

// Unpairs a device: takes it out of peers.json, ends every connection with it (daemon session,
// screen session and phone window, remote desk, sound, transfers) and removes its placement and
// phone-screen entry. When peers.json cannot be written nothing else happens.
[[nodiscard]] Status forget_peer(const std::shared_ptr<DaemonState>& state, const std::string& id);

// Asks a connected phone to share its screen (MirrorAsk); "{} não está conectado" without a
// session.
[[nodiscard]] Status request_phone_mirror(const std::shared_ptr<DaemonState>& state,
                                          const std::string& id);
// Closes the phone's screen session, if open, and tells the phone to stop (MirrorStop).
void stop_phone_mirror(const std::shared_ptr<DaemonState>& state, const std::string& id);

// Sends one file to a computer on a Transfer connection of its own.
[[nodiscard]] Status send_files_to_peer(const std::shared_ptr<DaemonState>& state,
                                        const std::string& path, const std::string& id);

// Takes the mouse and keyboard back to this computer, then routes input anew.
void release_control(const std::shared_ptr<DaemonState>& state);

}  // namespace tovra

namespace tovra::json {

template <>
struct Codec<DeskRow> {
  static ReadResult read(const Context& context, const Node& node, DeskRow& out);
  static Status write(std::string& out, const DeskRow& value);
  static void debug(std::string& out, const DeskRow& value);
};

}  // namespace tovra::json
