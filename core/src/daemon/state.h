// DaemonState: the one shared object of the running daemon, held through a shared_ptr by every
// daemon thread. It is split into parts, each behind a mutex of its own and reached only through
// its guard (`part.with_lock(...)`); the read-only parts and the counters need no lock.
//
// Lock rule: parts are taken one at a time and never while sending or receiving on the network
// (a sender copies the session handle under `connections`, releases it, then sends). The only
// nesting is under `connections`, which is always taken first: registering a session takes
// `dialing` and `contact` inside it; the end of the registered session clears the peer's entries of
// `peer_screens`, `peer_monitor_numbers`, `peer_os`, `superhost_peers`, `control_source` and its
// session address in `discovered` inside it, so that a successor session never loses what it has
// already stored; and an os learned from a discovery record goes into `peer_os` inside it, only
// while the session is registered. No code takes `connections` while holding another part.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/options.h"
#include "daemon/role_handlers.h"
#include "daemon/services.h"
#include "discovery/found.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "state/identity.h"
#include "state/settings.h"
#include "wire/channel.h"
#include "wire/wire_types.h"

namespace tovra {

// A value behind its own mutex, reachable only inside with_lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `body` with the value while holding the lock; returns what `body` returns.
  template <class Body>
  decltype(auto) with_lock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)(value_);
  }

  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// The live daemon session of one peer: a shared handle of its channel, compared by identity.
using DaemonSession = std::shared_ptr<SecureChannel>;

// Clipboard contents received from a peer, on their way to the clipboard watcher: the sender's
// name with a text (daemon session Clipboard) or a received set (Clipboard connection).
// What a session saw as a text arrived on it, for the clipboard watcher to weigh the text against
// a copy made here: the session, how far the peer's system had acknowledged this side's stream,
// and when (on the daemon's clock).
struct ClipReceipt {
  std::weak_ptr<const void> session;
  std::optional<uint64_t> acked;
  Clock::Steady::time_point at{};
  // It came before the peer's opening messages on a new session: the text the peer owed from
  // before the session, which it writes ahead of them.
  bool opening = false;
};

struct ClipboardArrival {
  std::string from;
  ClipContent contents;
  // The sender's id: it holds these contents, so they need not go back to it.
  std::string peer_id;
  // Set for a text that came on a daemon session; none for a set on a connection of its own.
  std::optional<ClipReceipt> receipt = std::nullopt;
};

// The receipt of a text arriving on `session` now.
ClipReceipt clip_receipt(const DaemonSession& session, const Clock& clock, bool opening);

// One place where a device listens: an address with the port announced together with it.
struct Place {
  Ipv4 addr{};
  uint16_t port = 0;
  // A connection to exactly this address and port proved the device's key.
  bool proven = false;
  // The os of the first record that announced this place.
  std::optional<std::string> os;
};

// The `discovered` part: the latest record of each device seen by mDNS, by id (what the map holds),
// with what the daemon keeps beside it. Records are not authenticated: anyone may announce a
// known device's id, so for a paired device a record changes only where the device can be reached
// (see record_discovery), never its name or os.
struct DiscoveredDevices : std::map<std::string, Found> {
  // Where each device may be dialled, in the order to try. Kept across records: a record's port
  // stays with its own addresses, and a place that proved the device's key is never dropped.
  std::map<std::string, std::vector<Place>> places;
  // The address each live daemon session is connected over, which has proved the peer's key.
  std::map<std::string, Ipv4> session_addrs;
  // The devices in the map that were not paired when seen, least recently seen first.
  std::vector<std::string> unpaired;
};

// A computer at the other end of control (the one controlling this one, or the one this one
// controls): its id, which alone tells two computers of one name apart, and the name to show.
struct ControlSource {
  std::string id;
  std::string name;
  bool operator==(const ControlSource&) const = default;
};

// The signs of life of a peer's registered daemon session (liveness.h): when it last received
// anything, how many bytes had arrived on it then, whether it has been marked silent, and whether
// that was told on the status line.
struct PeerContact {
  std::weak_ptr<SecureChannel> session;
  Clock::Steady::time_point heard{};
  uint64_t bytes = 0;
  bool silent = false;
  bool told = false;
};

// The connections past their Hello that the daemon serves now (accept.h): how many of each peer
// and role, and the peers and roles whose refusals have been told on the status line since the
// last one of them was served (so a refused burst is told once).
struct ServedConnections {
  std::map<std::pair<std::string, Role>, std::size_t> by_peer_role;
  std::set<std::pair<std::string, Role>> refusing;
  // Whether accepted connections were closed at the limit of all served ones since the last one
  // was admitted.
  bool refusing_all = false;
};

// What the daemon state is built from.
struct DaemonStateInit {
  Identity identity;
  uint16_t port = 0;
  std::optional<Edge> default_edge;
  Settings settings;
  mpsc::Sender<ClipboardArrival> clipboard_inbox;
  DaemonOptions options;
  DaemonServices services;
};

class DaemonState {
 public:
  // Fails when the identity's private key does not decode ("chave privada inválida"). Empty
  // service members get their defaults; `local_monitors` starts from services.input_monitors(),
  // or none under TOVRA_NO_INPUT.
  [[nodiscard]] static Result<std::shared_ptr<DaemonState>> create(DaemonStateInit init);

  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // This device's id (the identity's public key).
  const std::string& local_id() const { return identity.public_key; }
  const std::string& local_name() const { return identity.name; }

  // --- read-only after start ---
  const Identity identity;
  const std::vector<uint8_t> private_key;
  const uint16_t port;
  const std::optional<Edge> default_edge;
  const DaemonOptions options;
  const DaemonServices services;

  // --- thread-safe without a lock ---
  const mpsc::Sender<ClipboardArrival> clipboard_inbox;
  std::atomic<uint64_t> copy_generation{0};
  // Set when settings.json could not be read at start (a system failure, not damage): `settings`
  // then holds the defaults, and change_settings reads the file again before anything is saved.
  std::atomic<bool> settings_unread{false};
  // Accepted connections between accept and the end of their Hello exchange; changed only under
  // the lock of `pending_by_source`.
  std::atomic<std::size_t> pending_handshakes{0};
  // The connections counted in `served`, all together; changed only under its lock.
  std::atomic<std::size_t> served_total{0};
  // The most connections (pending and served) alive at once since memory was last given back to
  // the system (accept.cpp).
  std::atomic<std::size_t> connection_peak{0};

  // --- one lock each ---
  Guarded<std::map<std::string, DaemonSession>> connections;
  Guarded<DiscoveredDevices> discovered;
  Guarded<std::set<std::string>> dialing;
  Guarded<Settings> settings;
  Guarded<std::optional<std::vector<Rect>>> local_monitors;
  Guarded<std::map<std::string, std::vector<Rect>>> peer_screens;
  Guarded<std::optional<DaemonSession>> input_route;
  // The computer this one controls now, and the one that controls this one.
  Guarded<std::optional<ControlSource>> control_target;
  Guarded<std::optional<ControlSource>> control_source;
  Guarded<std::map<std::string, std::string>> peer_os;
  Guarded<std::map<std::string, std::vector<uint32_t>>> peer_monitor_numbers;
  Guarded<std::set<std::string>> superhost_peers;
  // By peer id, for the registered sessions only.
  Guarded<std::map<std::string, PeerContact>> contact;
  Guarded<bool> input_started;
  // The last clipboard contents received from a peer and applied here.
  Guarded<std::optional<ClipSummary>> last_clip;
  // The same connections counted by the address they come from (accept.h).
  Guarded<std::map<std::string, std::size_t>> pending_by_source;
  Guarded<ServedConnections> served;
  // Every connection of another role with a peer (file, clip set, drop, desk, sound, mirror), held
  // weakly with its role: an entry ends with its channel and is pruned on the next insertion.
  Guarded<std::multimap<std::string, std::pair<Role, std::weak_ptr<SecureChannel>>>> role_channels;

  // The live session of a peer, copied out of `connections`; none without one.
  DaemonSession session_of(const std::string& peer_id);
  // Every live session, copied out of `connections`.
  std::vector<DaemonSession> all_sessions();
  // Keeps `channel`, a connection of another role with `peer_id`, among those that
  // end_role_channels shuts.
  void track_role_channel(const std::string& peer_id, const std::shared_ptr<SecureChannel>& channel,
                          Role role = Role::Transfer);
  // Whether a live connection of one of `roles` is tracked (a transfer or a desk under way).
  bool has_role_channel(std::initializer_list<Role> roles);
  // Shuts every live connection of another role with `peer_id` (forgetting a device).
  void end_role_channels(const std::string& peer_id);

 private:
  DaemonState(DaemonStateInit init, std::vector<uint8_t> private_key);
};

// Runs `change` on the settings and, when it returns true, saves them, all under the settings lock.
// While settings.json has not been read since start (`settings_unread`), it is read first and
// replaces the record in memory; if it still cannot be read nothing changes and the error is
// returned, so the defaults are never written over a whole file.
[[nodiscard]] Status change_settings(DaemonState& state,
                                     const std::function<bool(Settings&)>& change);

// The part of change_settings that reads settings.json again while it is unread; for callers that
// hold the settings lock themselves (`settings` is the locked record).
[[nodiscard]] Status read_settings_if_unread(DaemonState& state, Settings& settings);

// Peer ids compared as byte strings: the first differing byte decides; when one is a prefix of the
// other, the shorter sorts first.
bool id_sorts_first(std::string_view a, std::string_view b);

}  // namespace tovra
