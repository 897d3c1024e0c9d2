// The daemon session: the whole life of one admitted connection of Role Daemon with a paired
// device, on that connection's thread. It registers under the duplicate rule, sends the opening
// messages, runs the steps of a new session, hands every received control message to its arm and,
// at the end, removes what the peer contributed to the state. Other threads may send on the same
// channel at any time; only the session's thread receives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/state.h"
#include "wire/msg.h"

namespace tovra {

// What the session's own thread knows of it; the arms (DaemonServices::session_message) get it
// with every message. Nobody else sees it.
struct SessionContext {
  std::shared_ptr<DaemonState> state;
  DaemonSession channel;
  std::string peer_id;
  // The peer's stored name on the accepting side, its Hello name on the dialling side.
  std::string peer_name;
  // The peer holds control of this computer (an accepted Enter not yet released).
  bool entered = false;
  // Per-session values of the arms (input injector, key translator); released at the end.
  std::shared_ptr<void> extras;
  // A message of the peer's session opening (anything but a Ping or a clipboard text) arrived.
  bool peer_opened = false;
};

// Whether the connection is the preferred one of a pair: the one that the side whose id sorts
// first dialled. Both sides compute the same answer for the same connection.
bool session_preferred(std::string_view local_id, std::string_view peer_id, bool initiator);

// The duplicate rule: whether a new session replaces the registered one. It does unless the
// registered one is preferred and the new one is not.
bool replaces_registered(bool registered_preferred, bool new_preferred);

// Whether a control message goes to an arm (Clipboard, Screen, Input, Arrange, the drag messages,
// PhoneScreens, AudioCall, AudioTake, SuperHost, DeskSource); every other one is dropped.
bool is_session_arm(const Msg& message);

// Runs the session until it loses the duplicate rule or its connection ends and the clean-up is
// done. `channel` has had its Hello exchange with Role Daemon. Never fails towards the caller; an
// exception out of an arm still runs the clean-up before it leaves.
void peer_session(std::shared_ptr<DaemonState> state, DaemonSession channel, std::string peer_name);

// The send time-out of a session's channel: shorter than the session time-out, so that a peer
// that stops reading fails a send before a healthy peer's session could time out.
std::chrono::milliseconds session_send_timeout(std::chrono::milliseconds session_timeout);

// The steps of peer_session, for tests.

// Under `connections` (`dialing`, `contact` inside it): takes the id out of `dialing`; registers
// the session (signs of life from now), shutting a displaced one, or shuts it and returns false.
bool register_session(DaemonState& state, const DaemonSession& channel);
void send_opening_messages(SessionContext& session);
// Notes the address the session is connected over, learns the peer's os (peers.json, else a
// discovery record of that address), then run_kind_steps.
void run_established_steps(SessionContext& session);
// The steps that depend on the peer's kind (by its os in `peer_os`): the phone's mirroring offer
// and clipboard, or a computer's placement and the phone screens; then the route refresh. Run
// again by the receive loop when the os becomes known later.
void run_kind_steps(SessionContext& session);
// Hands each received arm message to DaemonServices::session_message. While the peer's os is
// unknown, its Screen, Arrange and Enter are held back and applied, after run_kind_steps, with the
// first message received once the os is known.
void receive_loop(SessionContext& session);
// The clean-up after the receive loop. The peer's entries in the state (screens, monitor numbers,
// os, Deroz Uzer membership, control source) and the drag hand-over are cleared only when this
// session is still the registered one: a displaced session's data now belongs to its successor.
void end_session(SessionContext& session);

}  // namespace tovra
