// The answering side of a link measurement. A paired computer (the initiator) opens a Probe
// connection, sends ProbeHello with an 8-byte secret and its UDP port, and then measures round
// trips (echo requests this side answers) and packet trains in either direction, each announced on
// the control connection. Measurement datagrams are plain UDP marked with the secret; this side
// sends only to the port the initiator announced, and its trains, however many measurements run,
// go out one at a time and at most one a second.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desk/udp_socket.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "wire/channel.h"
#include "wire/wire_types.h"

namespace tovra {
struct DaemonConfig;
}

namespace tovra::desk {

using ProbeSecret = std::array<uint8_t, 8>;

inline constexpr size_t PROBE_HEADER_SIZE = 25;
inline constexpr size_t PROBE_SMALL_SIZE = 64;    // echo replies, path openings
inline constexpr size_t PROBE_TRAIN_SIZE = 1200;  // train packets
inline constexpr size_t PROBE_RECEIVE_SIZE = 2048;

enum class ProbeKind : uint8_t { echo_request = 1, echo_reply = 2, train = 3, path_opening = 4 };

// The 25 header bytes of every measurement datagram, integers big-endian: secret, kind, train id,
// sequence, time stamp (microseconds since the sender's measurement start). Zeros follow up to the
// datagram's length.
struct ProbeHeader {
  ProbeSecret secret{};
  uint8_t kind = 0;
  uint32_t train_id = 0;
  uint32_t sequence = 0;
  uint64_t stamp = 0;
  bool operator==(const ProbeHeader&) const = default;
};

void encode_probe_header(const ProbeHeader& header, std::span<uint8_t, PROBE_HEADER_SIZE> out);
// The header of a datagram at least 25 bytes long that starts with `secret`; none otherwise.
std::optional<ProbeHeader> decode_probe_header(std::span<const uint8_t> datagram,
                                               const ProbeSecret& secret);

// The secret of ProbeHello's token: exactly 16 hexadecimal digits, either case.
std::optional<ProbeSecret> decode_probe_secret(std::string_view token);

// What this side counts of the train it receives.
struct TrainTally {
  uint32_t train_id = 0;
  uint32_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> first_arrival;
  std::optional<std::chrono::steady_clock::time_point> last_arrival;
  int64_t prev_stamp = 0;
  double jitter_ms = 0;
  double max_gap_ms = 0;
};

// Adds one packet of the current train that arrived at `arrival` with time stamp `stamp`.
void train_stats_update(TrainTally& tally, std::chrono::steady_clock::time_point arrival,
                        uint64_t stamp);
TrainStats train_stats(const TrainTally& tally);

// The packets of a train this side sends: the rate limited to 100..200000 kbit/s, the duration to
// 3000 ms, 1200-byte packets.
struct TrainPlan {
  double packets_per_second = 0;
  uint32_t count = 0;
};
TrainPlan plan_train(uint32_t kbps, uint32_t ms);

// Keeps the trains of every measurement apart: one at a time, each starting at least `spacing`
// after the previous one started.
class TrainGate {
 public:
  explicit TrainGate(std::chrono::milliseconds spacing = std::chrono::seconds(1),
                     Clock& clock = SystemClock::instance());

  // Waits for the turn of a train; the train runs while the ticket lives.
  class Ticket {
   public:
    explicit Ticket(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

   private:
    std::unique_lock<std::mutex> lock_;
  };
  Ticket enter();

 private:
  const std::chrono::milliseconds spacing_;
  Clock& clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
};

// The gate every measurement of the process shares.
TrainGate& process_train_gate();

// The local network adapter that owns `local_ip`: Wired for an Ethernet device, Wifi for a
// wireless one, Unknown for any other and when none owns it; rate_mbps from the device's speed.
LinkInfo link_info_for(const Ipv4Address& local_ip);

struct ProbeOptions {
  // The initiator must say something this often.
  std::chrono::milliseconds silence{20000};
  // Between ProbeSent and the answer, for the initiator's last packets to arrive.
  std::chrono::milliseconds stats_delay{150};
  // Null: process_train_gate().
  TrainGate* gate = nullptr;
};

// Answers one measurement on a Probe connection (Hello exchanged) until ProbeBye, an error or the
// initiator's silence; the UDP side runs on a thread of its own for as long.
[[nodiscard]] Status measure_responder(SecureChannel& channel, const std::string& peer_name,
                                       const ProbeOptions& options = {});

}  // namespace tovra::desk

namespace tovra {

// Probe connections are answered by measure_responder.
void use_link_measurement(DaemonConfig& config);

}  // namespace tovra
