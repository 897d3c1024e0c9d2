// The viewer's half of the desk stream: one thread that opens the host's datagrams, refuses
// replays, keeps the sequence book and the frame reassembly, measures the queue delay, hands
// complete frames in order to the decode thread, and answers the host with Knock, Nack and
// ReceiverReport packets. Everything here belongs to that thread, except the decode queue (this
// thread is its only producer) and `keyframe_wanted` (set by the decode thread, cleared here).
//
// The decode queue is bounded and never waited on: when the decoder falls behind, the frame is
// dropped, reassembly waits for the next keyframe, and the reports go on asking for one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/bounded_queue.h"
#include "desk/datagram.h"
#include "desk/frame_assembler.h"
#include "desk/sequence_book.h"
#include "desk/stream_sender.h"
#include "desk/udp_socket.h"
#include "kit/clock.h"

namespace tovra::desk {

inline constexpr size_t DECODE_QUEUE_CAPACITY = 8;
using DecodeQueue = BoundedQueue<std::vector<uint8_t>>;

// How far this interval's mean one-way delay lies above the best one-way delay of the last 100
// intervals that had samples; the unknown offset between the two clocks cancels out.
class DelayWindow {
 public:
  static constexpr size_t HISTORY = 100;

  void add_sample(int64_t sample_us);
  // The interval's queue delay in ms, and the start of a new interval.
  float take_delay_ms();

 private:
  std::optional<int64_t> interval_min_;
  int64_t sum_us_ = 0;
  int64_t samples_ = 0;
  std::array<int64_t, HISTORY> minima_{};
  size_t minima_start_ = 0;
  size_t minima_size_ = 0;
};

struct DeskReceiverInputs {
  std::shared_ptr<UdpSocket> socket;  // 5 ms receive time-out
  SocketAddress host;                 // the only address datagrams come from and go to
  SessionKey key;
  std::string name;
  std::shared_ptr<DecodeQueue> decode;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted;
  int64_t clock_offset_us = 0;  // added to this computer's Unix time to get the host's
};

class DeskReceiver {
 public:
  static constexpr auto REASSEMBLY_TIMEOUT = std::chrono::milliseconds(120);
  static constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(100);
  static constexpr auto HOST_SILENCE_LIMIT = std::chrono::seconds(4);
  static constexpr uint64_t LATENCY_MAX_US = 5'000'000;

  DeskReceiver(DeskReceiverInputs inputs, Clock& clock, StatusSink status);

  // The three Knocks that open the stream.
  void start();
  // One datagram from the host's address, arrived at `arrival`.
  void on_datagram(std::span<uint8_t> datagram, Instant arrival);
  // The periodic work after every receive or time-out: expiry, handing frames on, Nacks, reports,
  // the statistics line. False when the stream is over (the host silent for more than 4 s, or the
  // decode thread gone).
  bool turn(Instant now);

  uint32_t frames_total() const { return frames_total_; }
  const FrameAssembler& assembler() const { return assembler_; }
  const SequenceBook& book() const { return book_; }
  // Frames dropped because the decode queue was full.
  uint64_t decode_drops() const { return decode_drops_; }

 private:
  void send_packet(size_t plaintext_len);
  bool hand_on(Instant now);

  DeskReceiverInputs inputs_;
  Clock& clock_;
  StatusSink status_;
  PacketSealer sealer_;
  PacketOpener opener_;
  ReplayWindow replay_;
  SequenceBook book_;
  FrameAssembler assembler_;
  DelayWindow delay_;
  Instant start_;
  Instant last_arrival_;
  Instant last_report_;
  Instant last_line_;
  uint32_t frames_total_ = 0;
  uint64_t decode_drops_ = 0;
  std::vector<AssembledFrame> ready_;
  std::vector<uint64_t> nacks_;
  std::array<uint8_t, RECEIVE_BUFFER_LEN> out_{};

  // For the statistics line, since the last one.
  uint64_t line_bytes_ = 0;
  uint64_t line_frames_ = 0;
  uint64_t line_latency_us_ = 0;
  uint64_t line_expected_ = 0;
  uint64_t line_missed_ = 0;
};

// The receive thread's body: runs until the host falls silent or the decode queue is closed, then
// closes its socket by dropping it.
void desk_receive_thread(DeskReceiverInputs inputs, Clock& clock = SystemClock::instance(),
                         StatusSink status = log_status_sink());

}  // namespace tovra::desk
