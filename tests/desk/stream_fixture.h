// A desk stream between two real loopback sockets, driven step by step on a SteppingClock: the
// sender loop, packetiser and feedback handler of the host and the receiver of the viewer run on
// the test's thread, each turn moving protocol time forward by one millisecond. The synthetic
// frames carry their own sequence number and a pattern, so that the viewer's side can tell a
// whole, in-order frame from anything else.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desk/stream_receiver.h"
#include "desk/stream_sender.h"
#include "support/stepping_clock.h"

namespace tovra::desk::test {

using tovra::test::SteppingClock;

// An encoder stand-in: a frame of kbps / 8 / fps bytes per step, the first one and forced ones
// keyframes, `keyframe_factor_` times as large (a real encoder's keyframe fills its rate buffer of
// about four pictures).
class SyntheticSource final : public FrameSource {
 public:
  SyntheticSource(std::shared_ptr<FrameQueue> frames, Clock& clock, uint32_t fps)
      : frames_(std::move(frames)), clock_(clock), fps_(fps) {}

  Status encode_step(uint32_t kbps, bool force_keyframe) override {
    const bool key = sequence_ == 0 || force_keyframe;
    const size_t size = std::max<size_t>(
        16, size_t{kbps} * 1000 / 8 / fps_ * (key ? keyframe_factor_ : 1) + oversize_);
    EncodedFrame frame{pattern(sequence_, size), clock_.unix_micros(), key};
    if (frame.keyframe) ++keyframes_;
    sizes_.push_back(size);
    ++sequence_;
    oversize_ = 0;
    if (fail_next_) return fail("falhou ao codificar");
    frames_->push_dropping_oldest(std::move(frame));
    return {};
  }

  static std::vector<uint8_t> pattern(uint64_t sequence, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), &sequence, sizeof sequence);
    for (size_t i = sizeof sequence; i < size; ++i)
      bytes[i] = static_cast<uint8_t>(sequence * 31 + i);
    return bytes;
  }
  static uint64_t sequence_of(const std::vector<uint8_t>& bytes) {
    uint64_t sequence = 0;
    std::memcpy(&sequence, bytes.data(), sizeof sequence);
    return sequence;
  }

  uint64_t sequence_ = 0;
  uint32_t keyframes_ = 0;
  std::vector<size_t> sizes_;  // by sequence number
  size_t oversize_ = 0;
  size_t keyframe_factor_ = 1;
  bool fail_next_ = false;

 private:
  std::shared_ptr<FrameQueue> frames_;
  Clock& clock_;
  uint32_t fps_;
};

inline UdpSocket bound_socket() {
  auto socket = bind_udp_socket();
  EXPECT_TRUE(socket.has_value());
  return std::move(*socket);
}

struct StreamSim {
  static constexpr uint32_t FPS = 30;

  explicit StreamSim(SimSettings sim, RateLimits limits = RateLimits::from_viewer_max(100000),
                     size_t decode_capacity = 1000)
      : host_socket(std::make_shared<UdpSocket>(bound_socket())),
        viewer_socket(std::make_shared<UdpSocket>(bound_socket())),
        host_address(SocketAddress::loopback(host_socket->local_port())),
        viewer_address(SocketAddress::loopback(viewer_socket->local_port())),
        key(*fresh_session_key()),
        stop(std::make_shared<std::atomic<bool>>(false)),
        frames(std::make_shared<FrameQueue>(FRAME_QUEUE_CAPACITY)),
        decode(std::make_shared<DecodeQueue>(decode_capacity)),
        keyframe_wanted(std::make_shared<std::atomic<bool>>(false)),
        source(frames, clock, FPS),
        sender(host_socket, viewer_address, sim, clock),
        state(stop, limits.start_kbps, clock.now()),
        packetizer(key, sender, state, clock),
        feedback(key, sender, state, *RateController::create(limits), clock),
        loop(state, source, FPS, "visor", clock,
             [this](std::string line) { host_lines.push_back(line); }),
        receiver({viewer_socket, host_address, key, "anfitrião", decode, keyframe_wanted, 0}, clock,
                 [this](std::string line) { viewer_lines.push_back(line); }) {
    state.rate_kbps = limits.start_kbps;
    next_frame = clock.now();
  }

  // Moves the stream on by `span` of protocol time. Returns the sender loop's end, if it ended.
  std::optional<Result<std::string>> run_for(Clock::Steady::duration span,
                                             bool viewer_alive = true) {
    if (!started && viewer_alive) receiver.start();
    started = true;
    const auto end = clock.now() + span;
    while (clock.now() < end) {
      if (clock.now() >= next_frame) {
        if (auto ended = loop.step()) return ended;
        next_frame += std::chrono::microseconds(1'000'000 / FPS);
        while (auto popped = frames->try_pop()) {
          EXPECT_TRUE(packetizer.send_frame(popped->value, popped->dropped_before).has_value());
        }
      }
      sender.send_due(clock.now());
      if (viewer_alive) {
        drain(*viewer_socket, host_address,
              [&](std::span<uint8_t> d) { receiver.on_datagram(d, clock.now()); });
        receiver_running = receiver_running && receiver.turn(clock.now());
      }
      drain(*host_socket, viewer_address, [&](std::span<uint8_t> d) { feedback.on_datagram(d); });
      while (auto frame = decode->try_pop()) {
        const uint64_t sequence = SyntheticSource::sequence_of(frame->value);
        if (sequence >= source.sizes_.size() ||
            frame->value != SyntheticSource::pattern(sequence, source.sizes_[sequence])) {
          ++damaged;
        }
        delivered.push_back(sequence);
        delivered_at.push_back(clock.now());
      }
      clock.advance(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  template <class F>
  static void drain(UdpSocket& socket, const SocketAddress& from, F&& handle) {
    std::vector<std::vector<uint8_t>> buffers(32, std::vector<uint8_t>(RECEIVE_BUFFER_LEN));
    std::vector<UdpSocket::Slot> slots;
    for (auto& buffer : buffers) slots.push_back({buffer});
    for (;;) {
      auto got = socket.recv_batch(slots, from, UdpSocket::Wait::no);
      if (!got || *got == 0) return;
      for (size_t i = 0; i < *got; ++i) {
        if (slots[i].from_expected) handle(std::span(slots[i].buffer).first(slots[i].length));
      }
    }
  }

  SteppingClock clock;
  std::shared_ptr<UdpSocket> host_socket;
  std::shared_ptr<UdpSocket> viewer_socket;
  SocketAddress host_address;
  SocketAddress viewer_address;
  SessionKey key;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<DecodeQueue> decode;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted;
  SyntheticSource source;
  DatagramSender sender;
  DeskStreamState state;
  Packetizer packetizer;
  FeedbackHandler feedback;
  SenderLoop loop;
  DeskReceiver receiver;
  Instant next_frame;
  bool started = false;
  bool receiver_running = true;
  std::vector<uint64_t> delivered;
  std::vector<Instant> delivered_at;
  // Frames that reached the decoder different from what the source made.
  size_t damaged = 0;
  std::vector<std::string> host_lines;
  std::vector<std::string> viewer_lines;
};

}  // namespace tovra::desk::test
