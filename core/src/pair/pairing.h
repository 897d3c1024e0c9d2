// One pairing attempt between this computer and another device in pairing mode: a listener and
// an mDNS announcement of its own, the race of pair_race.h for one connection, Hello with the role
// Pair, the verification code shown on both sides, the users' answers exchanged as PairConfirm,
// and the new peer remembered in peers.json. run_pairing blocks the calling thread (the pairing
// thread) and calls both callbacks on it; the cancel flag may be raised from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "discovery/found.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "pair/pair_race.h"
#include "pair/pair_step.h"
#include "state/identity.h"
#include "state/peers.h"
#include "wire/socket_address.h"

namespace tovra {

// What the local user is asked. The callback may block until the user answers; it should answer
// no once `cancel` is raised (the run treats a yes given after a cancel as a no in any case).
struct PairQuestion {
  // The other device's own name with the short id of its proved key: "Sala (1a2b3c4d)".
  std::string name;
  // The verification code, "ddd ddd": the same on both devices of one connection.
  std::string code;
  const std::atomic<bool>& cancel;
  // Raised when the other device has ended its side of the conversation (it refused, gave up or
  // its connection failed) while the question is open: the pairing window may stop asking.
  const std::atomic<bool>& other_left;
};

using PairStepCallback = std::function<void(const PairStep&)>;
using PairConfirmCallback = std::function<bool(const PairQuestion&)>;

// The announcement of this device in pairing mode and the records its browse finds. `withdraw`
// unregisters the announcement and ends the browse, which disconnects `found`; calling it twice
// is harmless.
struct PairAnnouncement {
  mpsc::Receiver<Found> found;
  std::function<void()> withdraw;
};

// Announces `identity` in pairing mode with the pairing listener's `port`.
using PairAnnouncer =
    std::function<Result<PairAnnouncement>(const Identity& identity, std::uint16_t port)>;

// The real one: mdns_advertise with AnnounceMode::pair ("{short}-pair", TXT pair "1").
[[nodiscard]] Result<PairAnnouncement> mdns_pair_announcement(const Identity& identity,
                                                              std::uint16_t port);

// Every limit of a run, with the system's values; tests shorten them and replace the discovery
// and the peers file.
struct PairingOptions {
  // How long the run looks for a device in pairing mode.
  std::chrono::milliseconds time_limit{300000};
  // How long the run waits for the other device's answer after its own yes.
  std::chrono::milliseconds answer_timeout{180000};
  // The run looks at the cancel flag and its deadlines this often.
  std::chrono::milliseconds wait_step{300};
  // The accept thread's poll, connect time-out and handshake receive time-out.
  PairRaceOptions race;
  SocketAddress listen_address = SocketAddress::ipv4({0, 0, 0, 0}, 0);
  PairAnnouncer announce = mdns_pair_announcement;
  // Stores the new peer; remember_peer adds it to peers.json, replacing an entry with its id.
  std::function<Status(Peer)> remember = remember_peer;
  // Reads the time for the deadlines; the waits themselves are the wait steps.
  Clock* clock = &SystemClock::instance();
};

// Runs one pairing attempt. Reports searching {port} once the listener and the announcement are
// up, found {name, code} once a device in pairing mode has connected and said Hello with the role
// Pair, asks `confirm` once, sends the answer as PairConfirm, reports waiting {name} after a yes
// and waits for the other device's answer. Both yes: the peer (its proved id, its Hello name, no
// os) is remembered, `changed` is published, done {name} is reported and the peer returned.
// Every other end reports failed {reason} and returns the error with that text; nothing is
// remembered then. A cancel is honoured at every wait, also after the local yes: a cancelled run
// never remembers the peer.
[[nodiscard]] Result<Peer> run_pairing(const Identity& identity, const PairStepCallback& on_step,
                                       const PairConfirmCallback& confirm,
                                       const std::atomic<bool>& cancel,
                                       const PairingOptions& options = {});

}  // namespace tovra
