// The two threads of a pairing run that race to produce its one authenticated connection: the
// accept thread takes connections on the run's own listener, the connect thread dials devices
// that announce pairing mode. Each runs on a thread of its own; they share with the run only one
// PairRace (its flags and the connections in hand) and the sending ends of the run's hand-over
// channel. A connection in hand has a few seconds for its handshake and the Hello after it, and
// the run's end shuts it at once.
//
// Who dials whom: only the device whose id sorts first dials; the other only accepts. Both ends
// of a pairing therefore hold the same TCP connection and show the same code, and neither keeps a
// connection that the other side dropped after losing a race between two crossing dials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/found.h"
#include "kit/mpsc.h"
#include "wire/channel.h"
#include "wire/tcp_socket.h"

namespace tovra {

using PairHandOver = mpsc::Sender<std::shared_ptr<SecureChannel>>;

// The connections a race has in hand before one is handed over: each is entered here for as long
// as a thread waits on it, so that the run's end can shut them all at once, whatever the peers
// at the other end do (a peer that trickles its handshake holds nobody up).
class InFlight {
 public:
  // Enters a connection; false when the race is already over (the caller then drops it) or the
  // connection cannot be entered.
  [[nodiscard]] bool enter(const TcpSocket& socket, std::uint64_t& ticket);
  void leave(std::uint64_t ticket);
  // Shuts every entered connection and refuses later ones.
  void shut_all();

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, TcpSocket> sockets_;  // second descriptors of the connections
  std::uint64_t next_ = 0;
  bool shut_ = false;
};

// Shared between a run and its two threads; both flags only ever go from false to true.
struct PairRace {
  // A connection has been handed over (or the run took one): every other is dropped.
  std::atomic<bool> taken{false};
  // The run is over: the threads end at their next look.
  std::atomic<bool> stop{false};
  InFlight in_flight;

  bool over() const { return taken.load() || stop.load(); }
  // Raises `stop` and shuts every connection the threads still hold.
  void end() {
    stop = true;
    in_flight.shut_all();
  }
};

// Starts `body` on a thread of its own; false when the system refuses one (the body is then
// dropped without running).
using PairThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

// What the threads need besides their inputs; tests shorten the times.
struct PairRaceOptions {
  // How often an idle thread looks at the flags.
  std::chrono::milliseconds poll{100};
  // Connect time-out (3 s) and the handshake's per-read receive time-out (10 s).
  ChannelOptions channel;
  // The whole handshake, and the Hello after it, must be over this long after the accept (or the
  // start of the handshake on the dialling side), however slowly the peer sends: a device that
  // sits between two others while they pair has no more time than this to try codes.
  std::chrono::milliseconds handshake_limit{3000};
  // Handshakes the accept thread runs at once; a connection beyond them is closed at once.
  int max_handshakes = 4;
  // Of those, the most from one address.
  int max_per_source = 2;
  // An address whose connections failed their handshake this often is refused for the rest of
  // the run.
  int max_failures_per_source = 3;
  // Starts the accept thread's handshake threads.
  PairThreadStarter start_thread = start_detached_thread;
};

// A private key that the race threads share; wiped when the last of them lets go.
using SharedKey = std::shared_ptr<const std::vector<std::uint8_t>>;
SharedKey share_key(std::vector<std::uint8_t> private_key);

// True when `local_id` sorts before `remote_id`: compared byte by byte, then the shorter first.
// Equal ids never dial each other.
bool dials_first(std::string_view local_id, std::string_view remote_id);

// Hands `channel` to the run when this caller is the one that switches `taken` from false to
// true; otherwise, or when the run is gone, the channel is dropped (and its socket closed).
// Returns whether it was handed over.
bool hand_over(PairRace& race, const PairHandOver& to_run, std::shared_ptr<SecureChannel> channel);

// Accept thread body. Takes connections on `listener` (which it owns and closes at its end) and
// runs the responder handshake of each on a short thread of its own, so that a connection that
// never speaks holds up no other; the first handshake that completes is handed over, with the
// deadline of its Hello still running. A connection is closed at once when the handshakes are
// at their limit, overall or for its address, when its address has failed too often, or when no
// thread can be started for it. Failed handshakes are dropped and counted against their address;
// an accept failure other than the poll's time-out ends the accepting, as does a set flag.
// Returns once every handshake it started has ended.
void pair_accept_thread(TcpListener listener, SharedKey private_key, std::shared_ptr<PairRace> race,
                        PairHandOver to_run, PairRaceOptions options);

// Connect thread body. For each record of `found` that announces pairing mode and whose id sorts
// after `local_id`, tries its addresses in order (connect and initiator handshake, under the
// handshake limit and abandoned as soon as the race is over); a connection whose proved key is not
// the record's id is dropped as if the address had failed. The first that succeeds is handed
// over. Ends when a flag is set, after handing over, or when `found` disconnects.
void pair_connect_thread(mpsc::Receiver<Found> found, std::string local_id, SharedKey private_key,
                         std::shared_ptr<PairRace> race, PairHandOver to_run,
                         PairRaceOptions options);

}  // namespace tovra
