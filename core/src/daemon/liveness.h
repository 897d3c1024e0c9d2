// Signs of life of the daemon sessions. Every byte a session receives counts, a piece of a message
// still arriving as much as a whole one: a healthy peer sends at least its Ping every housekeeping
// interval, but behind a large message on a slow link nothing whole may arrive for longer than the
// silence limit while the link is busy with it. A session that has received nothing for longer
// than DaemonOptions::silence_limit is silent: local input does not cross into its computer, a
// control of it in progress comes back here, its control of this computer ends with every key and
// button it holds here let go, and the status line says why. The session itself stays until its
// receive time-out; a message on it before then makes it reachable again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/state.h"

namespace tovra {

// A newly registered session starts as heard now (any older entry of the peer is replaced).
void note_session_start(DaemonState& state, const DaemonSession& session);
// What note_heard found: whether the session had been marked silent (it no longer is), and
// whether its silence was told on the status line.
struct Heard {
  bool back = false;
  bool told = false;
};

// The session received a whole message, and with it the end of a silence. A session that is not
// (or no longer) the registered one changes nothing. Bytes that arrive without making a whole
// message yet are found by every check below (received_bytes of the channel): they keep the
// session from falling silent, but only a whole message ends a silence already marked.
Heard note_heard(DaemonState& state, const DaemonSession& session);
// The registered session ends: its entry goes.
void forget_session(DaemonState& state, const DaemonSession& session);

// Whether the peer's registered session has received nothing for longer than the silence limit,
// by the clock now (whether or not a pass has marked it yet). False for a peer without one.
bool peer_silent(DaemonState& state, const std::string& peer_id);
bool session_silent(DaemonState& state, const DaemonSession& session);

// A session that has just gone silent, and for how long nothing has arrived on it.
struct NewSilence {
  std::string peer_id;
  DaemonSession session;
  std::chrono::milliseconds quiet{0};
};

// Marks every session silent whose silence has just passed the limit, and returns those.
std::vector<NewSilence> mark_silent_sessions(DaemonState& state);

// One check: each session that has just gone silent and that controls this computer has its
// control here ended, with everything it holds let go, and the status line says so; each that
// local input is routed to is told on the status line, with whether control of it comes back or
// the pointer just stays here, and the input route is refreshed, which leaves that computer out.
void liveness_pass(const std::shared_ptr<DaemonState>& state);

// The thread body: a check every second (or a quarter of the silence limit, when that is
// shorter), on the options' clock, for the life of the daemon.
void liveness_loop(std::shared_ptr<DaemonState> state);

// The interval of liveness_loop for a silence limit.
std::chrono::milliseconds liveness_check_interval(std::chrono::milliseconds silence_limit);

}  // namespace tovra
