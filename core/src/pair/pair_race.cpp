#include "pair/pair_race.h"

#include <utility>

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

void pair_accept_thread(TcpListener listener, std::vector<std::uint8_t> private_key,
                        std::shared_ptr<PairRace> race, PairHandOver to_run,
                        PairRaceOptions options) {
  while (!race->over()) {
    auto socket = listener.accept(options.poll);
    if (!socket) {
      if (socket.error().kind() == ErrorKind::timed_out) continue;
      return;
    }
    auto channel =
        noise_handshake(std::move(*socket), private_key, NoiseRole::responder, options.channel);
    if (!channel) continue;
    hand_over(*race, to_run, std::move(*channel));
    return;
  }
}

void pair_connect_thread(mpsc::Receiver<Found> found, std::string local_id,
                         std::vector<std::uint8_t> private_key, std::shared_ptr<PairRace> race,
                         PairHandOver to_run, PairRaceOptions options) {
  while (!race->over()) {
    mpsc::RecvStatus status = mpsc::RecvStatus::value;
    auto record = found.recv_timeout(options.poll, &status);
    if (status == mpsc::RecvStatus::disconnected) return;
    if (!record || !record->pairing || !dials_first(local_id, record->id)) continue;
    for (const Ipv4& addr : record->addrs) {
      if (race->over()) return;
      auto channel =
          connect_channel(SocketAddress::ipv4(addr, record->port), private_key, options.channel);
      if (!channel || (*channel)->peer_id() != record->id) continue;
      hand_over(*race, to_run, std::move(*channel));
      return;
    }
  }
}

}  // namespace tovra
