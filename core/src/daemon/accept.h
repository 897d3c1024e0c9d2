// Incoming connections: the accept loop gives each accepted socket a thread of its own, which runs
// the responder handshake, admits only paired devices, answers Hello with the role Daemon and hands
// the connection to the daemon session or to the feature its Role names. Between accept and the
// end of Hello a connection is pending: it has DaemonOptions::handshake_timeout from its accept to
// get there, however slowly it sends, and at most max_pending_handshakes connections, of which at
// most max_pending_per_source from one address, are pending at one time; more are closed at once.
// After Hello a connection is served: one peer has at most role_connection_bound of one role
// served at once, and all peers together max_served_connections; a connection over a bound is
// closed, at once after its Hello or, at the limit of all, at its accept before any thread starts.
// The first refusal of a burst is told on the status line, the rest are not.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "wire/tcp_socket.h"
#include "wire/wire_types.h"

namespace tovra {

class DaemonState;

// Thread body: accepts forever. A failed accept is dropped and the loop goes on after a short
// pause on the options' clock.
[[noreturn]] void accept_loop(TcpListener listener, std::shared_ptr<DaemonState> state);

// Admits one accepted socket: counts it as pending and starts its connection thread, or closes it
// when a limit is reached or no thread can be started. False when the socket was closed.
bool admit_connection(const std::shared_ptr<DaemonState>& state, TcpSocket socket);

// A pending connection: where it comes from and when it was accepted.
struct Admission {
  std::string source;
  std::chrono::steady_clock::time_point accepted_at;
};

// Thread body for one socket that admit_connection counted as pending; returns when the
// feature's handler returns.
void connection_thread(std::shared_ptr<DaemonState> state, TcpSocket socket, Admission admission);

// The connections of `role` that one peer may have served at once: more than any honest use
// opens (a daemon session, and the next one while a dead one times out; a file transfer per file
// sent at once; a clipboard or drag set while the one before is still under way; a remote desk per
// monitor; one link measurement, sound connection or phone screen, with a spare). Pair is refused
// anyway.
std::size_t role_connection_bound(Role role);

// The receive time-out a role's handler works under (none for Daemon, which sets its own, and for
// Pair, which is refused).
std::optional<std::chrono::milliseconds> role_recv_timeout(Role role);

// The local monitor a phone's mirrored screen goes to: the chosen monitor of `phone_screens` when
// it is on this computer and has that number, else the first local monitor, else none.
std::optional<Rect> mirror_target(DaemonState& state, const std::string& phone_id);

}  // namespace tovra
