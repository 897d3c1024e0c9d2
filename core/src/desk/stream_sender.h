// The host's half of the desk stream.
//
// Stages and threads:
//   sender loop (the host session's thread)  ticks at the frame rate, asks the FrameSource for one
//       frame per tick at the rate the controller wants, forces keyframes, watches for reports,
//       logs a statistics line a second;
//   encoder's output thread (the FrameSource's)  pushes EncodedFrames into the frame queue, which
//       drops its oldest frame when full;
//   packetiser thread  cuts each frame into fragments, seals them in place, sends each group of 16
//       with one system call, keeps the last 4096 datagrams for resending;
//   feedback thread  opens the viewer's Nacks and reports: resends, rate control, keyframe
//       requests, liveness;
//   pacer thread (only with TOVRA_SIM_KBPS)  lets datagrams leave at the simulated bottleneck's
//       speed.
// The loop closes the frame queue when it ends; the packetiser then sends what is queued and ends;
// the feedback thread ends at its next look at the stop flag (within the socket's 100 ms receive
// time-out); the pacer ends when its queue is closed and empty. The loop waits for all of them.
//
// Locks, always taken in this order: the resend store's lock, then the bottleneck lock, then the
// pacer queue's lock. The totals lock nests in none. Everything else shared is atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk/bounded_queue.h"
#include "desk/datagram.h"
#include "desk/rate_controller.h"
#include "desk/stream_packet.h"
#include "desk/udp_socket.h"
#include "kit/clock.h"

namespace tovra::desk {

using Instant = Clock::Steady::time_point;
// Where statistics lines go: the log's status_line in the program.
using StatusSink = std::function<void(std::string)>;
StatusSink log_status_sink();

// One encoded picture, from the encoder to the packetiser.
struct EncodedFrame {
  std::vector<uint8_t> bytes;
  uint64_t capture_us = 0;  // Unix epoch, the host's clock
  bool keyframe = false;
};

inline constexpr size_t FRAME_QUEUE_CAPACITY = 8;
using FrameQueue = BoundedQueue<EncodedFrame>;

// The picture source and encoder: captures and submits one picture; the encoded frame arrives
// later in the frame queue. Called from the sender loop's thread only.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  [[nodiscard]] virtual Status encode_step(uint32_t kbps, bool force_keyframe) = 0;
};

// The simulation switches, read once when a stream starts.
struct SimSettings {
  double kbps = 0;  // bottleneck speed; 0 = none
  double loss = 0;  // fraction of datagrams dropped; 0 = none
  static SimSettings from_env();
};
// The variable's value when it is valid UTF-8, parses whole as a decimal number and is above 0.
std::optional<double> sim_env_number(const char* name);

// Sends datagrams to the viewer, through the simulated loss and bottleneck when they are on.
// Shared by the packetiser and the feedback thread; the pacer drains its queue.
class DatagramSender {
 public:
  static constexpr auto BOTTLENECK_QUEUE_MAX = std::chrono::milliseconds(150);

  DatagramSender(std::shared_ptr<const UdpSocket> socket, SocketAddress to, SimSettings sim,
                 Clock& clock);

  void send(std::span<const uint8_t> datagram);
  // Several datagrams; without the bottleneck they leave in one system call.
  void send_batch(std::span<const std::span<const uint8_t>> datagrams);

  bool paced() const { return sim_.kbps > 0; }
  const SocketAddress& address() const { return to_; }

  // The pacer thread's step: waits for the next queued datagram, sleeps on the clock until its
  // departure and sends it. False once the queue is closed and empty.
  bool pace_one();
  // Sends every queued datagram whose departure is not after `now`, without waiting (for a
  // simulation that drives the clock itself). Returns how many left.
  size_t send_due(Instant now);
  void close_pacer();

 private:
  bool dropped_by_loss_test();
  void enqueue_paced(std::span<const uint8_t> datagram);

  std::shared_ptr<const UdpSocket> socket_;
  SocketAddress to_;
  SimSettings sim_;
  Clock& clock_;
  std::atomic<uint32_t> loss_counter_{0};

  std::mutex bottleneck_mutex_;
  Instant busy_until_;

  std::mutex pacer_mutex_;
  std::condition_variable pacer_ready_;
  std::deque<std::pair<Instant, std::vector<uint8_t>>> pacer_queue_;
  bool pacer_closed_ = false;
};

// How many bytes resends may take: a token bucket refilled at RESEND_SHARE of the target rate.
// Without it, a viewer behind a queue longer than its Nack rhythm asks for each missing datagram
// again before the first copy could arrive, and the resends alone fill the link. The sender loop
// gives the encoder the target less what resends took lately, so that the two together stay
// within the target. Feedback thread only.
class ResendBudget {
 public:
  static constexpr double RESEND_SHARE = 0.25;
  static constexpr auto DEPTH = std::chrono::milliseconds(100);

  explicit ResendBudget(Instant now) : last_(now) {}
  // Refills for the time since the last call, then takes `bytes` if they are there.
  bool take(size_t bytes, uint32_t rate_kbps, Instant now);

 private:
  double tokens_ = 0;
  Instant last_;
  bool started_ = false;
};

// The last 4096 datagrams sent, for resending. One ring of fixed slots, allocated once. Each kept
// datagram is resent at most once per spacing (RESEND_SPACING, or longer while the link holds a
// queue: a copy cannot arrive before the queue ahead of it has left), whatever the Nacks ask: a
// list that names a counter twice, or Nacks that come faster than the copies can arrive, cannot
// multiply the stream.
class ResendStore {
 public:
  static constexpr size_t CAPACITY = 4096;
  static constexpr auto RESEND_SPACING = std::chrono::milliseconds(20);
  struct Resent {
    uint32_t count = 0;
    uint64_t bytes = 0;
  };

  ResendStore();

  // Keeps a datagram just sent; counters come consecutively. Drops the oldest when full.
  void append(uint64_t counter, std::span<const uint8_t> datagram);
  // Resends the listed counters that are kept, not resent within `spacing` and within the budget;
  // returns how many were resent and their bytes. Holds the store's lock throughout.
  Resent resend(std::span<const uint64_t> counters, Instant now, DatagramSender& sender,
                ResendBudget& budget, uint32_t rate_kbps,
                Clock::Steady::duration spacing = RESEND_SPACING);

  size_t size() const;

 private:
  struct Entry {
    std::array<uint8_t, FRAGMENT_DATAGRAM_MAX> bytes;
    uint16_t length = 0;
    std::optional<Instant> last_resend;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> ring_;
  size_t head_ = 0;  // index of the oldest entry
  size_t size_ = 0;
  uint64_t first_counter_ = 0;
};

// What the sender's threads share.
struct DeskStreamState {
  DeskStreamState(std::shared_ptr<std::atomic<bool>> stop_flag, uint32_t start_kbps, Instant now);

  Instant last_feedback() const { return Instant(Instant::duration(last_feedback_ticks.load())); }
  void set_last_feedback(Instant at) { last_feedback_ticks.store(at.time_since_epoch().count()); }

  struct Totals {
    uint32_t expected_sum = 0;
    uint32_t missed_sum = 0;
    uint32_t lost_sum = 0;
    float max_delay_ms = 0;
  };
  void add_report(const ReceiverReport& report);
  Totals take_totals();

  std::shared_ptr<std::atomic<bool>> stop;
  ResendStore resend_store;
  std::atomic<uint64_t> bytes_since_line{0};
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> datagrams_total{0};  // sent for the first time, as bytes_total
  std::atomic<uint64_t> resent_bytes{0};     // resent since the sender loop last looked
  std::atomic<uint64_t> resent_bytes_total{0};
  std::atomic<uint64_t> keyframe_bytes{0};  // the size of the last keyframe sent
  std::atomic<Instant::duration::rep> last_feedback_ticks;
  std::atomic<uint32_t> rate_kbps;
  std::atomic<uint32_t> resends{0};
  // Asked for by the viewer: honoured at most once per 0.5 s, and not while the last keyframe may
  // still be crossing the link (SenderLoop::keyframe_hold).
  std::atomic<bool> keyframe_wanted{false};
  // Needed because this side dropped a frame (a full frame queue, a frame too large to carry):
  // honoured at the next frame, as the frames after the drop cannot be decoded without it.
  std::atomic<bool> keyframe_forced{false};

 private:
  std::mutex totals_mutex_;
  Totals totals_;
};

// Cuts, seals and sends frames. Packetiser thread only.
class Packetizer {
 public:
  static constexpr size_t GROUP = 16;
  static constexpr auto GROUP_PAUSE = std::chrono::microseconds(300);

  Packetizer(const SessionKey& key, DatagramSender& sender, DeskStreamState& state, Clock& clock);

  // Sends one frame. `dropped_before`: frames were dropped between the previous one and this, so a
  // frame number is left out (the viewer then waits for a keyframe instead of decoding frames whose
  // references are gone) and a keyframe is forced. A frame larger than the stream carries is not
  // sent at all, keeps its number, and forces a keyframe. Fails only if sealing fails.
  [[nodiscard]] Status send_frame(const EncodedFrame& frame, bool dropped_before);

  uint32_t next_frame() const { return next_frame_; }

 private:
  PacketSealer sealer_;
  DatagramSender& sender_;
  DeskStreamState& state_;
  Clock& clock_;
  Instant start_;
  uint32_t next_frame_ = 0;
  std::vector<uint8_t> group_;  // GROUP datagrams of FRAGMENT_DATAGRAM_MAX bytes
};

// Acts on the viewer's datagrams. Feedback thread only.
class FeedbackHandler {
 public:
  static constexpr auto THROUGHPUT_MIN_SPAN = std::chrono::milliseconds(50);
  // A report counting fewer datagrams says too little about the rate they arrived at.
  static constexpr uint32_t DELIVERED_MIN_DATAGRAMS = 8;

  FeedbackHandler(const SessionKey& key, DatagramSender& sender, DeskStreamState& state,
                  RateController controller, Clock& clock);

  // One datagram from the viewer's address. Opens it, refuses replays, then acts.
  void on_datagram(std::span<uint8_t> datagram);

  const RateController& controller() const { return controller_; }
  std::optional<double> measured_kbps() const { return measured_kbps_; }
  std::optional<double> delivered_kbps() const { return delivered_kbps_; }

 private:
  void on_report(const ReceiverReport& report, Instant now);

  PacketOpener opener_;
  ReplayWindow replay_;
  ResendBudget budget_;
  DatagramSender& sender_;
  DeskStreamState& state_;
  RateController controller_;
  Clock& clock_;
  Instant epoch_;
  Instant mark_time_;
  uint64_t mark_bytes_ = 0;
  std::optional<double> measured_kbps_;
  Instant last_report_;
  std::optional<double> delivered_kbps_;
  Clock::Steady::duration resend_spacing_ = ResendStore::RESEND_SPACING;
};

// The sender loop, one frame per step. Sender loop's thread only.
class SenderLoop {
 public:
  static constexpr auto SILENCE_LIMIT = std::chrono::seconds(5);
  static constexpr auto KEYFRAME_MIN_SPACING = std::chrono::milliseconds(500);
  static constexpr auto KEYFRAME_HOLD_MAX = std::chrono::seconds(2);
  // How long after a keyframe the viewer's requests are not honoured: KEYFRAME_MIN_SPACING, or
  // while a keyframe of `keyframe_bytes` may still be crossing a link of `rate_kbps` (twice its
  // time at that rate and a report's round), at most KEYFRAME_HOLD_MAX. Asking again while a
  // keyframe is on its way would only put another behind it.
  static Clock::Steady::duration keyframe_hold(uint64_t keyframe_bytes, uint32_t rate_kbps);
  // The rate for the encoder: the target less what resends took lately.
  uint32_t encoder_kbps() const;

  SenderLoop(DeskStreamState& state, FrameSource& source, uint32_t fps, std::string viewer_name,
             Clock& clock, StatusSink status);

  // Checks the stop flag and the viewer's liveness, waits for this frame's time, encodes it. When
  // the stream ends: its end text, or the encode error (the stop flag is then set); none to go on.
  // After a stall longer than one frame the schedule starts again from now, rather than firing
  // every missed frame back to back.
  std::optional<Result<std::string>> step();

  uint32_t keyframes() const { return keyframes_; }
  uint64_t frames() const { return n_; }

 private:
  void statistics_line(Instant now);

  DeskStreamState& state_;
  FrameSource& source_;
  Clock::Steady::duration interval_;
  std::string viewer_name_;
  Clock& clock_;
  StatusSink status_;
  Instant t0_;
  Instant last_keyframe_;
  Instant last_line_;
  uint32_t keyframes_ = 1;
  uint64_t n_ = 0;
  Instant last_step_;
  double resend_kbps_ = 0;  // resends' rate, averaged over about a second
  uint32_t encoder_kbps_ = 0;
};

struct DeskSenderInputs {
  std::shared_ptr<const UdpSocket> socket;  // 100 ms receive time-out, shared by the threads
  SocketAddress viewer;                     // the only address datagrams come from and go to
  SessionKey key;
  std::string viewer_name;
  std::unique_ptr<FrameSource> source;
  uint32_t fps = 30;
  std::shared_ptr<FrameQueue> frames;  // filled by the source's output thread
  std::shared_ptr<std::atomic<bool>> stop;
  RateLimits limits;
};

// Runs the stream until the stop flag is set ("{} encerrou a transmissão"), the viewer sends no
// report for more than 5 s ("{} parou de responder") or an encode step fails (that error). Sets the
// stop flag before it returns.
[[nodiscard]] Result<std::string> desk_sender_loop(DeskSenderInputs inputs,
                                                   Clock& clock = SystemClock::instance(),
                                                   StatusSink status = log_status_sink());

}  // namespace tovra::desk
