// Outgoing connections: the dialer thread that keeps every discovery record and dials newly seen
// paired devices, dial_peer with its skip rules, the outgoing daemon connection that becomes the
// session's thread, and open_role_channel for the extra connections of features. No lock of the
// state is held while connecting; each outgoing daemon connection runs on a thread of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state.h"
#include "discovery/found.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "wire/channel.h"
#include "wire/wire_types.h"

namespace tovra {

// Thread body: takes each discovery record from `found` (record_discovery) until the channel
// closes. `keep_alive` (the browse's mDNS daemon) is held for as long as the loop runs.
void dial_discovered(mpsc::Receiver<Found> found, std::shared_ptr<void> keep_alive,
                     std::shared_ptr<DaemonState> state);

// How many places of one device are kept beside those that proved its key.
inline constexpr std::size_t kMaxPlacesPerDevice = 16;
// How many devices that are not paired `discovered` keeps; the least recently seen goes first.
inline constexpr std::size_t kMaxUnpairedDevices = 64;

// One discovery record: dropped when it is in pairing mode; otherwise stored in `discovered`, and
// dialled when this device's id sorts first (or the options ask to dial always).
//
// Records are not authenticated, so a record changes little of a paired device: its addresses
// join the device's places with the record's own port, ahead of earlier places, at most
// kMaxPlacesPerDevice of them beside the places that proved the device's key and the newest place
// on the address of its live session, which are never dropped; its name and os stay those of
// peers.json. Only a record that names the address the device's live session is connected over
// tells that session's os, when it was not known yet (stored in peers.json too). Devices that are
// not paired are kept up to kMaxUnpairedDevices.
void record_discovery(const std::shared_ptr<DaemonState>& state, Found record);

// Whether an mDNS instance name is the daemon instance of a paired device (peers.json).
bool is_paired_instance(std::string_view instance);

// The places to dial a device at, in order: those that proved its key, then the others newest
// first; the record's addresses at its port when no places are kept for it.
std::vector<Place> places_to_dial(DaemonState& state, const std::string& peer_id,
                                  const Found& record);

// Notes that `addr` at `port` answered with the device's key: that place is tried first from now
// on and never dropped.
void mark_proven(DaemonState& state, const std::string& peer_id, const Ipv4& addr, uint16_t port);

// Starts an outgoing daemon connection unless the peer is not paired, already has a session, is
// not discovered or is already being dialled (four separate locks; a race between two callers is
// settled by `dialing`). A thread that cannot be started takes the id out of `dialing` again.
void dial_peer(const std::shared_ptr<DaemonState>& state, const std::string& peer_id);

// Thread body: tries each place of the device in order (places_to_dial: connect, initiator
// handshake). A place that answers with a key other than `peer_id` is logged and the next one is
// tried; the first that answers with the right key carries Hello (role Daemon) and then the daemon
// session, on this thread, named by the peer's Hello.
void outgoing_connection(std::string peer_id, Found record, std::shared_ptr<DaemonState> state);

// Takes the id out of `dialing`.
void end_dialing(DaemonState& state, const std::string& peer_id);

// A connection of `role` to a discovered peer: each place in turn (connect, initiator handshake);
// the first whose key equals `peer_id` carries Hello with `role`. Errors: "o dispositivo não está
// na rede agora" without a record, "o dispositivo respondeu com outra chave" when the only
// addresses that answered had another key, "não consegui conectar" when none answered, else the
// Hello error. The channel keeps the handshake's receive time-out.
[[nodiscard]] Result<std::shared_ptr<SecureChannel>> open_role_channel(
    const std::shared_ptr<DaemonState>& state, const std::string& peer_id, Role role);

// "[10.77.0.11, 10.0.0.2]".
std::string address_list_text(const Found& record);

}  // namespace tovra
