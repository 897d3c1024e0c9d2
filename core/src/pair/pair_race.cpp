#include "pair/pair_race.h"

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
  if (!race.taken.compare_exchange_strong(expected, true)) return false;
  return to_run.send(std::move(channel));
}

SharedKey share_key(std::vector<std::uint8_t> private_key) {
  return SharedKey(new std::vector<std::uint8_t>(std::move(private_key)),
                   [](const std::vector<std::uint8_t>* key) {
                     auto* owned = const_cast<std::vector<std::uint8_t>*>(key);
                     noise::wipe(*owned);
                     delete owned;
                   });
}

namespace {

// One responder handshake on a thread of its own; `ended` is raised when it is over.
struct Handshake {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

}  // namespace

void pair_accept_thread(TcpListener listener, SharedKey private_key, std::shared_ptr<PairRace> race,
                        PairHandOver to_run, PairRaceOptions options) {
  std::vector<Handshake> handshakes;
  const auto sweep = [&handshakes](bool all) {
    std::erase_if(handshakes, [all](Handshake& h) {
      if (!all && !*h.ended) return false;
      h.thread.join();
      return true;
    });
  };
  {
    TcpListener owned = std::move(listener);
    while (!race->over()) {
      auto socket = owned.accept(options.poll);
      sweep(false);
      if (!socket) {
        if (socket.error().kind() == ErrorKind::timed_out) continue;
        break;
      }
      if (static_cast<int>(handshakes.size()) >= options.max_handshakes) continue;
      auto ended = std::make_shared<std::atomic<bool>>(false);
      handshakes.push_back({std::thread([socket = std::move(*socket), private_key, race, to_run,
                                         options, ended]() mutable {
                              auto channel = noise_handshake(std::move(socket), *private_key,
                                                             NoiseRole::responder, options.channel);
                              if (channel) hand_over(*race, to_run, std::move(*channel));
                              *ended = true;
                            }),
                            ended});
    }
  }  // the listener closes here; handshakes in flight may still finish and hand over
  sweep(true);
}

void pair_connect_thread(mpsc::Receiver<Found> found, std::string local_id, SharedKey private_key,
                         std::shared_ptr<PairRace> race, PairHandOver to_run,
                         PairRaceOptions options) {
  while (!race->over()) {
    mpsc::RecvStatus status = mpsc::RecvStatus::value;
    auto record = found.recv_timeout(options.poll, &status);
    if (status == mpsc::RecvStatus::disconnected) return;
    if (!record || !record->pairing || !dials_first(local_id, record->id)) continue;
    for (const Ipv4& addr : record->addrs) {
      if (race->over()) return;
      auto channel =
          connect_channel(SocketAddress::ipv4(addr, record->port), *private_key, options.channel);
      if (!channel || (*channel)->peer_id() != record->id) continue;
      hand_over(*race, to_run, std::move(*channel));
      return;
    }
  }
}

}  // namespace tovra
