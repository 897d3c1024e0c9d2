// Incoming connections: the accept loop gives each accepted socket a thread of its own, which runs
// the responder handshake, admits only paired devices, answers Hello with the role Daemon and hands
// the connection to the daemon session or to the feature its Role names. At most
// DaemonOptions::max_pending_handshakes connections are between accept and the end of Hello at
// one time; more are closed at once.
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
// when the limit is reached or no thread can be started. False when the socket was closed.
bool admit_connection(const std::shared_ptr<DaemonState>& state, TcpSocket socket);

// Thread body for one accepted socket; returns when the feature's handler returns.
void connection_thread(std::shared_ptr<DaemonState> state, TcpSocket socket);

// The receive time-out a role's handler works under (none for Daemon, which sets its own, and for
// Pair, which is refused).
std::optional<std::chrono::milliseconds> role_recv_timeout(Role role);

// The local monitor a phone's mirrored screen goes to: the chosen monitor of `phone_screens` when
// it is on this computer and has that number, else the first local monitor, else none.
std::optional<Rect> mirror_target(DaemonState& state, const std::string& phone_id);

}  // namespace tovra
