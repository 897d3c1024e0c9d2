/*
 * Joins the stored peers with the live state into display rows, and decides whether a device is a
 * computer or a phone. device_list works only on its inputs and the two lookups, while peer_kind
 * and named_computers read peers.json through find_peer.
 */
#include "state/device_list.h"

namespace tovra {

std::string_view peer_kind_name(PeerKind kind) {
  switch (kind) {
    case PeerKind::computer:
      return "computer";
    case PeerKind::phone:
      return "phone";
    case PeerKind::unknown:
      break;
  }
  return "unknown";
}

PeerKind kind_of_os(std::string_view os) {
  if (os == "ios" || os == "android") return PeerKind::phone;
  if (os == "macos" || os == "linux" || os == "windows") return PeerKind::computer;
  return PeerKind::unknown;
}

std::vector<PeerView> device_list(const DeviceListInputs& inputs) {
  std::vector<PeerView> rows;
  rows.reserve(inputs.peers.size());
  for (const Peer& peer : inputs.peers) {
    PeerView row;
    row.id = peer.id;
    row.name = peer.name;
    row.connected = inputs.connected.contains(peer.id);
    auto discovered = inputs.discovered.find(peer.id);
    // The first source with a value wins: session, stored entry, then discovery. An empty lookup
    // is skipped because calling an empty std::function throws.
    if (inputs.session_os) row.os = inputs.session_os(peer.id);
    if (!row.os) row.os = peer.os;
    if (!row.os && discovered != inputs.discovered.end()) row.os = discovered->second.os;
    if (auto screens = inputs.screens.find(peer.id); screens != inputs.screens.end()) {
      row.monitors = screens->second;
    }
    // Known monitors outrank the operating system text, so a peer with screens is a computer even
    // when its `os` says "android".
    if (!row.monitors.empty()) {
      row.kind = PeerKind::computer;
    } else if (row.os) {
      row.kind = kind_of_os(*row.os);
    } else {
      // Announced on the network without an operating system: only phones do that.
      row.kind = discovered != inputs.discovered.end() ? PeerKind::phone : PeerKind::unknown;
    }
    if (inputs.monitor_numbers) row.monitor_numbers = inputs.monitor_numbers(peer.id);
    if (auto placed = inputs.placement.find(peer.id); placed != inputs.placement.end()) {
      row.placement = placed->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Looks at neither screens nor discovery, so a peer without a known `os` is unknown here even
// where device_list shows a computer or a phone.
PeerKind peer_kind(const std::string& id, const SessionOsLookup& session_os) {
  std::optional<std::string> os;
  if (session_os) os = session_os(id);
  if (!os) {
    if (auto peer = find_peer(id)) os = peer->os;
  }
  return os ? kind_of_os(*os) : PeerKind::unknown;
}

std::vector<std::pair<std::string, std::string>> named_computers(
    const std::vector<std::string>& ids, const SessionOsLookup& session_os) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) {
    if (peer_kind(id, session_os) != PeerKind::computer) continue;
    auto peer = find_peer(id);
    // The session alone can make an id a computer, so it may have no stored entry to take a name
    // from.
    out.emplace_back(id, peer ? peer->name : id);
  }
  return out;
}

}  // namespace tovra
