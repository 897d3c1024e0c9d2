/*
 * Answers a peer that measures the network link to this host. The secure channel carries the
 * conversation, which measure_control_loop follows message by message, while a second thread,
 * probe_responder, answers echo requests and counts incoming trains on a UDP socket. Both work on
 * one ProbeContext: the control loop resets the tally before it announces a train and reads it
 * after the train, under the same mutex. measure_responder owns the context, and stops and joins
 * the thread before the context goes away.
 */
#include "desk/link_probe.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "daemon/role_handlers.h"
#include "daemon/start.h"
#include "kit/hex.h"
#include "state/log.h"

namespace tovra::desk {

namespace {

using Steady = std::chrono::steady_clock;

// Most significant byte first, so the loop fills from the end: value 0x0102 in 4 bytes gives 00 00
// 01 02. Higher bytes that don't fit are cut off.
void put_be(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t get_be(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// What the control conversation and the UDP thread of one measurement share.
struct ProbeContext {
  ProbeContext(UdpSocket udp, const ProbeSecret& key, const Ipv4Address& ip, uint16_t port)
      : socket(std::move(udp)), secret(key), peer_ip(ip), peer_udp(ip.with_port(port)) {}

  // Zero point of this side's stamps, which count microseconds from here. It means nothing to the
  // peer's clock, so stamps of the two sides can't be subtracted from each other.
  Steady::time_point start = Steady::now();
  UdpSocket socket;
  ProbeSecret secret{};
  Ipv4Address peer_ip;
  SocketAddress peer_udp;  // the initiator's announced UDP address: every datagram goes there
  // Set by measure_responder before it shuts the socket down; the UDP thread checks it on every
  // round and after a receive error.
  std::atomic<bool> stop{false};
  // Guards `tally`, which the UDP thread updates while the control loop resets and reads it.
  std::mutex tally_mutex;
  TrainTally tally;

  uint64_t stamp_now() const {
    auto since = Steady::now() - start;
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  }

  // Sends a datagram of `length` bytes (header, then zeros) to the initiator; whether it went out.
  bool send(ProbeKind kind, uint32_t train_id, uint32_t sequence, size_t length,
            std::optional<uint64_t> stamp = std::nullopt) const {
    // The buffer has the size of a train datagram, so `length` must not exceed PROBE_TRAIN_SIZE
    // nor fall below the header's size, or the header would be cut.
    std::array<uint8_t, PROBE_TRAIN_SIZE> datagram{};
    ProbeHeader header{secret, static_cast<uint8_t>(kind), train_id, sequence,
                       stamp ? *stamp : stamp_now()};
    encode_probe_header(header, std::span(datagram).first<PROBE_HEADER_SIZE>());
    return socket.send_to(std::span(datagram).first(length), peer_udp);
  }
};

void probe_responder(ProbeContext& context) {
  std::array<uint8_t, PROBE_RECEIVE_SIZE> buffer{};
  while (!context.stop.load()) {
    auto received = context.socket.recv_from(buffer);
    // Taken before the datagram is checked and before the lock, so that neither adds to the
    // measured gaps.
    const auto arrival = Steady::now();
    if (!received) {
      // The receive timeout is what lets an idle thread look at `stop` again.
      if (received.error().kind() == ErrorKind::timed_out) continue;
      if (context.stop.load()) break;
      // Keeps an error that returns at once from turning this loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    auto source = require_ipv4(received->source);
    if (!source || *source != context.peer_ip) continue;
    auto header = decode_probe_header(std::span(buffer).first(received->length), context.secret);
    if (!header) continue;
    if (header->kind == static_cast<uint8_t>(ProbeKind::echo_request)) {
      // Answered at the announced port only, whatever port the request came from: this side is
      // nobody's reflector.
      context.send(ProbeKind::echo_reply, header->train_id, header->sequence, PROBE_SMALL_SIZE,
                   header->stamp);
    } else if (header->kind == static_cast<uint8_t>(ProbeKind::train)) {
      std::lock_guard lock(context.tally_mutex);
      // Late datagrams of an earlier train carry another id and are left out of the count.
      if (header->train_id == context.tally.train_id) {
        train_stats_update(context.tally, arrival, header->stamp);
      }
    }
  }
}

// Sends one train paced by a busy wait; the number of datagrams the system took.
uint32_t send_train(const ProbeContext& context, uint32_t id, const TrainPlan& plan) {
  const auto start = Steady::now();
  uint32_t sent = 0;
  for (uint32_t i = 0; i < plan.count; ++i) {
    // Each due time is counted from the start of the train, not from the previous send, so delays
    // don't add up: at 1000 datagrams per second number 5 is due at 5 ms even if number 4 went out
    // late. A sender that fell behind catches up without waiting.
    const auto due = start + std::chrono::duration_cast<Steady::duration>(
                                 std::chrono::duration<double>(i / plan.packets_per_second));
    while (Steady::now() < due) spin_hint();
    if (context.send(ProbeKind::train, id, i, PROBE_TRAIN_SIZE)) ++sent;
  }
  return sent;
}

Status failure(std::string text) { return std::unexpected(Error(std::move(text))); }

bool is_loopback(const Ipv4Address& ip) { return ip.octets[0] == 127; }

Status measure_control_loop(SecureChannel& channel, ProbeContext& context,
                            const ProbeOptions& options) {
  auto local = local_addr(channel);
  if (!local) return std::unexpected(local.error());
  auto local_ip = require_ipv4(*local);
  if (!local_ip) return std::unexpected(local_ip.error());
  LinkInfo link;
  // A peer on this same machine is reached without a network interface, so there is none to look
  // up.
  if (context.peer_ip == *local_ip || is_loopback(context.peer_ip)) {
    link.kind = LinkKind::Local;
  } else {
    link = link_info_for(*local_ip);
  }
  if (auto sent = send_msg(channel, msg::ProbeReady{context.socket.local_port(), link}); !sent) {
    return sent;
  }
  // Sent three times because a datagram may be lost and nothing confirms these; their results are
  // ignored.
  for (int i = 0; i < 3; ++i) context.send(ProbeKind::path_opening, 0, 0, PROBE_SMALL_SIZE);

  TrainGate& gate = options.gate ? *options.gate : process_train_gate();
  for (;;) {
    auto received = recv_message(channel);
    if (!received) return std::unexpected(received.error());
    auto* control = std::get_if<channel_message::Control>(&*received);
    if (!control) return failure("esperava mensagem de controle");
    const Msg& message = control->msg;
    Status answered;
    if (std::holds_alternative<msg::Ping>(message) ||
        std::holds_alternative<msg::Unknown>(message)) {
      // Skips the check of `answered` below, as no reply is sent.
      continue;
    } else if (auto* train = std::get_if<msg::ProbeTrain>(&message)) {
      if (train->from_initiator) {
        {
          // The tally must be reset under the new id before ProbeGo leaves; otherwise the first
          // datagrams could arrive while the old id still stands and be dropped.
          std::lock_guard lock(context.tally_mutex);
          context.tally = TrainTally{};
          context.tally.train_id = train->id;
        }
        answered = send_msg(channel, msg::ProbeGo{train->id});
      } else {
        uint32_t sent = 0;
        {
          // The turn ends with this block, before ProbeSent is written, so a slow channel doesn't
          // hold up other measurements waiting at the gate.
          auto turn = gate.enter();
          sent = send_train(context, train->id, plan_train(train->kbps, train->ms));
        }
        answered = send_msg(channel, msg::ProbeSent{train->id, sent});
      }
    } else if (auto* done = std::get_if<msg::ProbeSent>(&message)) {
      // Gives datagrams still on their way time to be counted. The mutex is not held meanwhile, or
      // the UDP thread could not count them.
      std::this_thread::sleep_for(options.stats_delay);
      TrainStats stats;
      {
        std::lock_guard lock(context.tally_mutex);
        stats = train_stats(context.tally);
      }
      answered = send_msg(channel, msg::ProbeStats{done->id, stats});
    } else if (std::holds_alternative<msg::ProbeBye>(message)) {
      // The only successful end of the conversation; a closed or silent channel ends it with an
      // error.
      return {};
    } else {
      return failure(fmt::format("mensagem inesperada na medição: {}", msg_variant_name(message)));
    }
    if (!answered) return answered;
  }
}

std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

// Layout: secret in bytes 0 to 7, kind in 8, train id in 9 to 12, sequence in 13 to 16, stamp in
// 17 to 24. decode_probe_header reads the same offsets, so the two must change together.
void encode_probe_header(const ProbeHeader& header, std::span<uint8_t, PROBE_HEADER_SIZE> out) {
  std::memcpy(out.data(), header.secret.data(), header.secret.size());
  out[8] = header.kind;
  put_be(out.data() + 9, header.train_id, 4);
  put_be(out.data() + 13, header.sequence, 4);
  put_be(out.data() + 17, header.stamp, 8);
}

std::optional<ProbeHeader> decode_probe_header(std::span<const uint8_t> datagram,
                                               const ProbeSecret& secret) {
  // Comes first so that the fixed offsets below stay inside the datagram. Longer ones pass, since
  // the zeros after the header are padding.
  if (datagram.size() < PROBE_HEADER_SIZE) return std::nullopt;
  if (!std::equal(secret.begin(), secret.end(), datagram.begin())) return std::nullopt;
  ProbeHeader header;
  header.secret = secret;
  header.kind = datagram[8];
  header.train_id = static_cast<uint32_t>(get_be(datagram.data() + 9, 4));
  header.sequence = static_cast<uint32_t>(get_be(datagram.data() + 13, 4));
  header.stamp = get_be(datagram.data() + 17, 8);
  return header;
}

std::optional<ProbeSecret> decode_probe_secret(std::string_view token) {
  ProbeSecret secret{};
  if (!parse_hex(token, secret)) return std::nullopt;
  return secret;
}

// Must be called in order of arrival. The first datagram only sets the starting point; each later
// one is compared with the one before it.
void train_stats_update(TrainTally& tally, Steady::time_point arrival, uint64_t stamp) {
  if (!tally.last_arrival) {
    tally.first_arrival = arrival;
  } else {
    double gap_ms = std::max(
        0.0, std::chrono::duration<double, std::milli>(arrival - *tally.last_arrival).count());
    tally.max_gap_ms = std::max(tally.max_gap_ms, gap_ms);
    // Subtracted unsigned, then read as signed, so a datagram overtaken on the way gives a
    // negative step: stamp 4000 after 5000 gives -1000.
    const int64_t stamp_delta =
        static_cast<int64_t>(stamp - static_cast<uint64_t>(tally.prev_stamp));
    // Only differences within each clock are used, so the offset between the two clocks cancels
    // out. With a gap of 3 ms and stamps 1000 microseconds apart d is 2, and a sixteenth of it
    // lifts the jitter from 0 to 0.125 ms.
    const double d = gap_ms - static_cast<double>(stamp_delta) / 1000.0;
    tally.jitter_ms += (std::abs(d) - tally.jitter_ms) * 0.0625;
  }
  tally.last_arrival = arrival;
  tally.prev_stamp = static_cast<int64_t>(stamp);
  ++tally.received;
}

TrainStats train_stats(const TrainTally& tally) {
  TrainStats stats;
  stats.received = tally.received;
  // A single datagram is both first and last, which gives a span of 0.
  if (tally.first_arrival && tally.last_arrival) {
    stats.span_ms =
        std::chrono::duration<double, std::milli>(*tally.last_arrival - *tally.first_arrival)
            .count();
  }
  stats.jitter_ms = tally.jitter_ms;
  stats.max_gap_ms = tally.max_gap_ms;
  return stats;
}

// Limits what a peer can ask for, in rate and in duration. 9600 kbps for 500 ms gives 1000
// datagrams per second and a count of 500; 0 ms gives an empty train. The lower bound on the rate
// also keeps send_train from dividing by zero.
TrainPlan plan_train(uint32_t kbps, uint32_t ms) {
  const uint32_t rate = std::clamp<uint32_t>(kbps, 100, 200000);
  const double per_second = rate * 1000.0 / 9600.0;
  const double duration = std::min<uint32_t>(ms, 3000);
  const double count = std::ceil(duration * per_second / 1000.0);
  return {per_second, static_cast<uint32_t>(std::clamp(count, 0.0, 4294967295.0))};
}

TrainGate::TrainGate(std::chrono::milliseconds spacing, Clock& clock)
    : spacing_(spacing), clock_(clock) {}

// The ticket carries the lock, so the next caller waits until it is destroyed. The spacing runs
// from start to start: a train longer than the spacing lets the next one begin as soon as it ends.
TrainGate::Ticket TrainGate::enter() {
  std::unique_lock lock(mutex_);
  if (last_start_) clock_.sleep_until(*last_start_ + spacing_);
  last_start_ = clock_.now();
  return Ticket(std::move(lock));
}

TrainGate& process_train_gate() {
  static TrainGate gate;
  return gate;
}

// Finds the interface that holds the address and reads its kind and speed from sysfs. Whatever
// can't be found out keeps the default of LinkInfo; no failure is reported.
LinkInfo link_info_for(const Ipv4Address& local_ip) {
  LinkInfo info;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return info;
  std::string name;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (std::memcmp(&in->sin_addr, local_ip.octets.data(), 4) == 0) {
      name = entry->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  // The name becomes a path component, so one with a slash would lead to another directory.
  if (name.empty() || name.find('/') != std::string::npos) return info;
  const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
  std::error_code error;
  // Asked before the type, because wireless interfaces commonly report the Ethernet type too.
  if (std::filesystem::exists(device / "wireless", error) ||
      std::filesystem::exists(device / "phy80211", error)) {
    info.kind = LinkKind::Wifi;
  } else if (read_line(device / "type") == std::to_string(ARPHRD_ETHER)) {
    info.kind = LinkKind::Wired;
  } else {
    return info;
  }
  if (auto speed = read_line(device / "speed")) {
    try {
      long long mbps = std::stoll(*speed);
      // The kernel can report -1 for an unknown speed; such values leave the rate unset, as does
      // text that stoll rejects by throwing.
      if (mbps >= 1 && mbps <= 999999) info.rate_mbps = static_cast<uint32_t>(mbps);
    } catch (const std::exception&) {
    }
  }
  return info;
}

Status measure_responder(SecureChannel& channel, const std::string& peer_name,
                         const ProbeOptions& options) {
  // Set before the first read, so a peer that connects and says nothing can't hold this call
  // forever.
  set_recv_timeout(channel, options.silence);
  auto first = recv_message(channel);
  if (!first) return std::unexpected(first.error());
  auto* control = std::get_if<channel_message::Control>(&*first);
  if (!control) return failure("esperava mensagem de controle");
  auto* hello = std::get_if<msg::ProbeHello>(&control->msg);
  if (!hello) {
    return failure(fmt::format("esperava ProbeHello, veio {}", msg_variant_name(control->msg)));
  }
  auto secret = decode_probe_secret(hello->token);
  if (!secret) return failure("segredo de medição inválido");
  auto peer = peer_addr(channel);
  if (!peer) return std::unexpected(peer.error());
  auto peer_ip = require_ipv4(*peer);
  if (!peer_ip) return failure("a medição só funciona em IPv4");
  status_line(fmt::format("medindo a rede com {}...", peer_name));

  auto socket = bind_udp_socket();
  if (!socket) return std::unexpected(socket.error());
  if (auto set = socket->set_recv_timeout(std::chrono::milliseconds(100)); !set) return set;
  ProbeContext context(std::move(*socket), *secret, *peer_ip, hello->udp_port);
  std::thread udp([&context] { probe_responder(context); });
  Status result = measure_control_loop(channel, context, options);
  // The flag goes up before the shutdown, so a receive that fails because of it finds `stop` set
  // and the thread ends. This also runs when the control loop failed, since its result is kept
  // until after the join.
  context.stop.store(true);
  context.socket.shutdown();
  udp.join();
  status_line(fmt::format("medição com {} encerrada", peer_name));
  return result;
}

}  // namespace tovra::desk

namespace tovra {

void use_link_measurement(DaemonConfig& config) {
  config.services.roles.probe = [](RoleConnection& connection) -> Status {
    return desk::measure_responder(*connection.channel, connection.peer_name);
  };
}

}  // namespace tovra
