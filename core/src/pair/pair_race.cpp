/*
 * Runs both sides of the race for one authenticated connection: accepted sockets go to short
 * handshake threads under count limits, while the dialling loop tries one address at a time. Both
 * paths enter their socket in the race's in-flight set before the handshake, so that ending the
 * race can interrupt it, and both finish in the same hand-over, where an atomic switch picks a
 * single winner.
 */
#include "pair/pair_race.h"

#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wire/noise/hash.h"

namespace tovra {

bool dials_first(std::string_view local_id, std::string_view remote_id) {
  // std::string_view compares as unsigned bytes, then by length: the order both devices compute.
  return local_id < remote_id;
}

bool hand_over(PairRace& race, const PairHandOver& to_run, std::shared_ptr<SecureChannel> channel) {
  bool expected = false;
  // The exchange succeeds for one caller only. `taken` stays true even if the send then fails, so
  // the race is over either way.
  if (!race.taken.compare_exchange_strong(expected, true)) return false;
  return to_run.send(std::move(channel));
}

SharedKey share_key(std::vector<std::uint8_t> private_key) {
  return SharedKey(new std::vector<std::uint8_t>(std::move(private_key)),
                   [](const std::vector<std::uint8_t>* key) {
                     // Casting const away is allowed because the vector was created non-const; the
                     // wipe must come before the delete, while the buffer is still owned.
                     auto* owned = const_cast<std::vector<std::uint8_t>*>(key);
                     noise::wipe(*owned);
                     delete owned;
                   });
}

bool InFlight::enter(const TcpSocket& socket, std::uint64_t& ticket) {
  auto second = socket.duplicate();
  if (!second) return false;
  std::lock_guard guard(mutex_);
  // Checked under the lock that shut_all() takes, so a connection is either in the map when that
  // runs or refused here; none slips between.
  if (shut_) return false;
  ticket = next_++;
  sockets_.emplace(ticket, std::move(*second));
  return true;
}

void InFlight::leave(std::uint64_t ticket) {
  std::lock_guard guard(mutex_);
  sockets_.erase(ticket);
}

void InFlight::shut_all() {
  std::lock_guard guard(mutex_);
  shut_ = true;
  // Shutting down acts on the connection itself, so it also reaches the descriptor a handshake is
  // using. Entries stay until their threads leave.
  for (auto& [ticket, socket] : sockets_) (void)socket.shutdown_both();
}

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

// The address without its port: "10.77.0.13".
std::string source_of(const TcpSocket& socket) {
  auto address = socket.peer_address();
  // Connections whose address cannot be read share the empty string as their source, and so its
  // limits.
  return address ? address->host_text() : std::string{};
}

// What the accept thread and its handshake threads share: the handshakes running, overall and by
// address, and the failed ones by address.
struct Handshakes {
  std::mutex mutex;
  std::condition_variable all_ended;
  int running = 0;
  std::map<std::string, int> running_from;
  std::map<std::string, int> failed_from;

  // Counts a handshake from `source` unless a limit says no.
  bool begin(const std::string& source, const PairRaceOptions& options) {
    // Checks and counting happen under one lock. With a per-source limit of 2, a third
    // simultaneous connection from an address is refused even if the overall limit of 4 has room.
    std::lock_guard guard(mutex);
    if (running >= options.max_handshakes) return false;
    if (running_from[source] >= options.max_per_source) return false;
    auto failed = failed_from.find(source);
    if (failed != failed_from.end() && failed->second >= options.max_failures_per_source) {
      return false;
    }
    ++running;
    ++running_from[source];
    return true;
  }

  // Must be called once for each begin() that returned true, or wait_all() never returns. Failure
  // counts are kept after the running count drops to zero.
  void end(const std::string& source, bool failed) {
    std::lock_guard guard(mutex);
    if (--running_from[source] == 0) running_from.erase(source);
    if (failed) ++failed_from[source];
    if (--running == 0) all_ended.notify_all();
  }

  void wait_all() {
    std::unique_lock guard(mutex);
    all_ended.wait(guard, [this] { return running == 0; });
  }
};

// Leaves the race's in-flight set when the thread is done with the connection.
class InFlightEntry {
 public:
  InFlightEntry(PairRace& race, const TcpSocket& socket)
      : race_(race), entered_(race.in_flight.enter(socket, ticket_)) {}
  ~InFlightEntry() {
    if (entered_) race_.in_flight.leave(ticket_);
  }
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;
  bool entered() const { return entered_; }

 private:
  PairRace& race_;
  // Must stay declared before `entered_`: members initialise in declaration order, and enter()
  // writes the ticket while `entered_` is initialised.
  std::uint64_t ticket_ = 0;
  bool entered_;
};

}  // namespace

void pair_accept_thread(TcpListener listener, SharedKey private_key, std::shared_ptr<PairRace> race,
                        PairHandOver to_run, PairRaceOptions options) {
  auto handshakes = std::make_shared<Handshakes>();
  {
    // Owned by the inner scope so that listening stops before the wait for running handshakes.
    TcpListener owned = std::move(listener);
    while (!race->over()) {
      auto socket = owned.accept(options.poll);
      if (!socket) {
        if (socket.error().kind() == ErrorKind::timed_out) continue;
        break;
      }
      // Taken before the thread starts, so a start delayed by 200 ms leaves 2800 of the default
      // 3000 ms.
      const auto accepted_at = std::chrono::steady_clock::now();
      std::string source = source_of(*socket);
      if (!handshakes->begin(source, options)) continue;  // the socket closes here
      // std::function needs a copyable body, so the socket is captured through a shared pointer.
      auto held = std::make_shared<TcpSocket>(std::move(*socket));
      bool started = options.start_thread(
          [held, source, accepted_at, private_key, race, to_run, options, handshakes] {
            bool failed = true;
            {
              // The inner scope ends the entry before end() is called, so no handshake thread is
              // still in the set once wait_all() returns.
              InFlightEntry entry(*race, *held);
              if (entry.entered()) {
                ChannelOptions channel_options = options.channel;
                channel_options.opening_deadline = accepted_at + options.handshake_limit;
                auto channel = noise_handshake(std::move(*held), *private_key, NoiseRole::responder,
                                               channel_options);
                // Completing the handshake counts as success even when the hand-over then loses
                // the race.
                failed = !channel;
                if (channel) hand_over(*race, to_run, std::move(*channel));
              }
            }
            // A handshake cut short by the end of the race is no fault of its address.
            handshakes->end(source, failed && !race->over());
          });
      // The body never ran, so its begin() is balanced here, without blaming the address.
      if (!started) handshakes->end(source, false);  // the socket closes with the body
    }
  }  // the listener closes here; handshakes in flight may still finish and hand over
  handshakes->wait_all();
}

void pair_connect_thread(mpsc::Receiver<Found> found, std::string local_id, SharedKey private_key,
                         std::shared_ptr<PairRace> race, PairHandOver to_run,
                         PairRaceOptions options) {
  ChannelOptions channel_options = options.channel;
  channel_options.opening_limit = options.handshake_limit;
  // Passed to connect() so that a dial in progress can notice the end of the race.
  const auto over = [&race] { return race->over(); };
  while (!race->over()) {
    mpsc::RecvStatus status = mpsc::RecvStatus::value;
    auto record = found.recv_timeout(options.poll, &status);
    if (status == mpsc::RecvStatus::disconnected) return;
    if (!record || !record->pairing || !dials_first(local_id, record->id)) continue;
    for (const Ipv4& addr : record->addrs) {
      if (race->over()) return;
      auto socket = TcpSocket::connect(SocketAddress::ipv4(addr, record->port),
                                       channel_options.connect_timeout, over);
      if (!socket) continue;
      InFlightEntry entry(*race, *socket);
      if (!entry.entered()) return;
      auto channel =
          noise_handshake(std::move(*socket), *private_key, NoiseRole::initiator, channel_options);
      // The id in the record is only a claim; it must match the key the handshake proved before
      // the channel is used.
      if (!channel || (*channel)->peer_id() != record->id) continue;
      // The result can be ignored: won or lost, `taken` is now true and this thread has nothing
      // left to dial.
      hand_over(*race, to_run, std::move(*channel));
      return;
    }
  }
}

}  // namespace tovra
