// The device rows the pages show (`PeerView`), built from peers.json and copies of the daemon's
// live state, and the device-kind rules. Pure apart from reading peers.json; any thread. The caller
// passes the lookups that read the daemon's locked parts, so no daemon lock is held here except
// inside those lookups, one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/found.h"
#include "state/peers.h"
#include "state/settings.h"
#include "wire/wire_types.h"

namespace tovra {

enum class PeerKind { computer, phone, unknown };

// "computer", "phone", "unknown".
std::string_view peer_kind_name(PeerKind kind);

// The kind an operating-system text gives: "ios" and "android" a phone; "macos", "linux" and
// "windows" a computer; anything else unknown. Exact, case-sensitive.
PeerKind kind_of_os(std::string_view os);

struct PeerView {
  std::string id;
  std::string name;
  bool connected = false;
  PeerKind kind = PeerKind::unknown;
  std::optional<std::string> os;
  std::vector<Rect> monitors;
  std::vector<uint32_t> monitor_numbers;
  std::optional<Placement> placement;
  bool mirroring = false;

  // The interface writes rows with the kit's writer: every member, os and placement as null when
  // none.
  static constexpr std::string_view type_name = "PeerView";
  static constexpr auto fields() {
    return std::tuple{field("id", &PeerView::id),
                      field("name", &PeerView::name),
                      field("connected", &PeerView::connected),
                      field("kind", &PeerView::kind),
                      field("os", &PeerView::os, Absent::defaulted),
                      field("monitors", &PeerView::monitors),
                      field("monitor_numbers", &PeerView::monitor_numbers),
                      field("placement", &PeerView::placement, Absent::defaulted),
                      field("mirroring", &PeerView::mirroring)};
  }
  bool operator==(const PeerView&) const = default;
};

// The operating system recorded for a connected peer's session; the daemon reads it under its
// session-OS lock.
using SessionOsLookup = std::function<std::optional<std::string>(const std::string& id)>;
// A peer's monitor numbers from its last Screen; read under the monitor-numbers lock.
using MonitorNumbersLookup = std::function<std::vector<uint32_t>(const std::string& id)>;

struct DeviceListInputs {
  std::vector<Peer> peers;  // from load_peers, in file order
  std::set<std::string> connected;
  std::map<std::string, Found> discovered;
  std::map<std::string, std::vector<Rect>> screens;
  std::map<std::string, Placement> placement;
  SessionOsLookup session_os;
  MonitorNumbersLookup monitor_numbers;
};

// One row per paired device, in peers.json order, `mirroring` false.
std::vector<PeerView> device_list(const DeviceListInputs& inputs);

// The daemon's kind rule: the session's os, else the peers.json entry's; none is unknown.
PeerKind peer_kind(const std::string& id, const SessionOsLookup& session_os);

// The (id, display name) pairs of the given ids that `peer_kind` calls computers, in the given
// order; the display name is the stored name, else the whole id.
std::vector<std::pair<std::string, std::string>> named_computers(
    const std::vector<std::string>& ids, const SessionOsLookup& session_os);

}  // namespace tovra

namespace tovra::json {

template <>
struct EnumNames<PeerKind> {
  static constexpr std::array<std::string_view, 3> wire = {"computer", "phone", "unknown"};
  static constexpr std::array<std::string_view, 3> debug = {"Computer", "Phone", "Unknown"};
};

}  // namespace tovra::json
