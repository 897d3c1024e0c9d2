/*
 * Drives a DeskReceiver by hand: datagrams go in through on_datagram, turn does the timed work,
 * and whole frames come out in the decode queue. The fixture plays the host over real loopback
 * sockets, sealing with the shared session key and opening what the receiver sends back. Time
 * moves only when a test advances the stepping clock, so a time-out can be checked to the
 * millisecond. Most checks need a turn after the delivery, and a drained host socket before new
 * answers are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "desk/stream_fixture.h"

namespace tovra::desk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A viewer's receiver on a stepping clock, with a socket standing in for the host that both
// seals fragments and reads what the receiver answers.
struct ViewerFixture {
  explicit ViewerFixture(size_t decode_capacity = 100)
      : decode(std::make_shared<DecodeQueue>(decode_capacity)) {}

  // Members are built in the order they are declared: the sockets before the addresses that read
  // their ports, and key and decode before the receiver that takes them.
  SteppingClock clock;
  std::shared_ptr<UdpSocket> host = std::make_shared<UdpSocket>(bound_socket());
  std::shared_ptr<UdpSocket> viewer = std::make_shared<UdpSocket>(bound_socket());
  SocketAddress host_address = SocketAddress::loopback(host->local_port());
  SocketAddress viewer_address = SocketAddress::loopback(viewer->local_port());
  SessionKey key = *fresh_session_key();
  std::shared_ptr<DecodeQueue> decode;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> lines;
  // The line callback holds this, so the fixture has to stay where it was built.
  DeskReceiver receiver{{viewer, host_address, key, "anfitrião", decode, keyframe_wanted, 0},
                        clock,
                        [this](std::string l) { lines.push_back(l); }};
  PacketSealer host_sealer{key, direction::desk_host_to_viewer};
  PacketOpener host_opener{key, direction::desk_viewer_to_host};
  uint32_t next_frame = 0;

  // A whole frame in one fragment, index 0 of 1. Sealing uses up the host's next counter, so the
  // order of these calls, not of the deliveries, sets the counters.
  std::vector<uint8_t> fragment(uint32_t frame, bool keyframe) {
    static const std::vector<uint8_t> payload(100, 9);
    return seal_stream_packet(host_sealer, FrameFragment{{frame, 0, 1, keyframe, 0, 0}, payload})
        ->datagram;
  }
  // Takes its own copy, so that a test can deliver the same vector again, as the replay case does.
  void deliver(std::vector<uint8_t> datagram) { receiver.on_datagram(datagram, clock.now()); }
  // What the receiver sent to the host since the last look.
  std::vector<StreamPacket> answers() {
    std::vector<StreamPacket> out;
    StreamSim::drain(*host, viewer_address, [&](std::span<uint8_t> d) {
      auto opened = open_stream_packet(host_opener, d);
      // A failed assertion here returns from the lambda only, not from answers().
      ASSERT_TRUE(opened.has_value());
      out.push_back(opened->packet);
    });
    return out;
  }
};

std::vector<ReceiverReport> reports_in(const std::vector<StreamPacket>& packets) {
  std::vector<ReceiverReport> out;
  for (const auto& p : packets) {
    if (auto* r = std::get_if<ReceiverReport>(&p)) out.push_back(*r);
  }
  return out;
}

TEST(DeskReceiver, ASilentHostGetsKnocksAndReportsAndIsGivenUpAfterFourSeconds) {
  ViewerFixture f;
  f.receiver.start();
  // Reading the knocks here also empties the socket, so what is read after the loop was sent
  // during it.
  auto knocks = f.answers();
  ASSERT_EQ(knocks.size(), 3u);
  for (const auto& k : knocks) EXPECT_TRUE(std::holds_alternative<Knock>(k));
  const Instant start = f.clock.now();
  while (f.receiver.turn(f.clock.now())) f.clock.advance(milliseconds(5));
  const auto lasted = f.clock.now() - start;
  // 4 s is exactly 800 steps of 5 ms. The turn at 4.000 s must still succeed, and the one at 4.005
  // s must be the first to fail.
  EXPECT_GT(lasted, seconds(4));
  EXPECT_LE(lasted, seconds(4) + milliseconds(5));
  auto reports = reports_in(f.answers());
  // A report about every 100 ms makes some 40 in 4 s, with one to spare on either side.
  EXPECT_GE(reports.size(), 39u);
  EXPECT_LE(reports.size(), 41u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.expected + r.missed + r.lost, 0u);
    EXPECT_TRUE(r.keyframe_request);  // still waiting for the first keyframe
  }
  EXPECT_EQ(f.lines.size(), 4u);
}

TEST(DeskReceiver, NoKeyframeIsAskedForWhileOneIsArriving) {
  ViewerFixture f;
  f.receiver.start();
  f.answers();
  static const std::vector<uint8_t> payload(100, 9);
  // One of the 40 fragments of frame 0. The test delivers only four, so the frame can never be
  // completed.
  auto part = [&](uint16_t index) {
    return seal_stream_packet(f.host_sealer, FrameFragment{{0, index, 40, true, 0, 0}, payload})
        ->datagram;
  };
  // Runs the receiver for the span in 10 ms steps and returns how many of its reports asked for a
  // keyframe.
  auto requests_in_next = [&](milliseconds span) {
    size_t asked = 0, reports = 0;
    for (auto end = f.clock.now() + span; f.clock.now() < end;) {
      f.clock.advance(milliseconds(10));
      EXPECT_TRUE(f.receiver.turn(f.clock.now()));
      for (const auto& r : reports_in(f.answers())) {
        ++reports;
        asked += r.keyframe_request;
      }
    }
    // Without a report in the span, a count of zero requests would prove nothing.
    EXPECT_GT(reports, 0u);
    return asked;
  };
  EXPECT_GT(requests_in_next(milliseconds(300)), 0u);  // nothing yet: asking
  // The keyframe starts to arrive, slowly, as through a slow link: no request meanwhile.
  for (uint16_t i = 0; i < 4; ++i) {
    f.deliver(part(i));
    EXPECT_EQ(requests_in_next(milliseconds(100)), 0u) << i;
  }
  // It never completes: once given up, the viewer asks again.
  EXPECT_GT(requests_in_next(seconds(1)), 0u);
}

TEST(DeskReceiver, BadAndReplayedDatagramsNeitherKeepTheStreamAliveNorReachTheDecoder) {
  ViewerFixture f;
  const auto keyframe = f.fragment(0, true);
  f.deliver(keyframe);
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  ASSERT_EQ(f.decode->size(), 1u);
  // Never delivered intact, so its counter is still unused: the damaged copies cannot be refused
  // merely as replays.
  const auto next = f.fragment(1, false);
  auto flipped = next;
  // Byte 20 lies behind the eight counter bytes, so the counter still reads as a fresh one.
  flipped[20] ^= 0x40;
  PacketSealer reflected(f.key, direction::desk_viewer_to_host);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  // The last case is one byte shorter than the counter itself.
  const std::vector<Case> cases = {
      {"replayed keyframe", keyframe},
      {"tampered", flipped},
      {"truncated", std::vector<uint8_t>(next.begin(), next.end() - 3)},
      {"reflected: sealed in the viewer's own direction",
       seal_stream_packet(reflected, FrameFragment{{1, 0, 1, false, 0, 0}, {}})->datagram},
      {"seven bytes", std::vector<uint8_t>(next.begin(), next.begin() + 7)},
  };
  // Right before the host would be given up, each of them arrives; none counts.
  f.clock.advance(milliseconds(3990));
  for (const auto& c : cases) f.deliver(c.datagram);
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  EXPECT_EQ(f.decode->size(), 1u);
  EXPECT_EQ(f.receiver.assembler().pending(), 0u);
  // Now 4001 ms after the keyframe. Had one of the cases counted as a sign of life at 3990 ms,
  // only 11 ms of silence would have passed and the turn would succeed.
  f.clock.advance(milliseconds(11));
  EXPECT_FALSE(f.receiver.turn(f.clock.now()));
}

TEST(DeskReceiver, AFullDecodeQueueDropsFramesAndAsksForAKeyframeWithoutBlocking) {
  ViewerFixture f(/*decode_capacity=*/2);
  f.deliver(f.fragment(0, true));
  for (uint32_t frame = 1; frame < 5; ++frame) f.deliver(f.fragment(frame, false));
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  EXPECT_EQ(f.decode->size(), 2u);
  // Frames 0 and 1 fill the queue and frame 2 is the one drop. Frames 3 and 4 are held back by the
  // wait for a keyframe, before they reach the queue, and are not counted.
  EXPECT_EQ(f.receiver.decode_drops(), 1u);
  EXPECT_TRUE(f.receiver.assembler().resync());
  // Frames go on arriving; none is handed on until a keyframe, and the reports ask for one.
  f.decode->try_pop();
  // With both places free again, an empty queue after frame 5 shows that the missing keyframe held
  // it back, not a lack of room.
  f.decode->try_pop();
  f.clock.advance(milliseconds(100));
  f.deliver(f.fragment(5, false));
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  EXPECT_EQ(f.decode->size(), 0u);
  auto reports = reports_in(f.answers());
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().keyframe_request);
  f.deliver(f.fragment(6, true));
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  EXPECT_EQ(f.decode->size(), 1u);
  // Frames 0, 1 and 6, the ones that reached the queue.
  EXPECT_EQ(f.receiver.frames_total(), 3u);
}

TEST(DeskReceiver, AHostThatClaimsFramesAndSkipsCountersIsHeldToBounds) {
  ViewerFixture f;
  f.receiver.start();
  (void)f.answers();
  // One 51-byte datagram per new frame, each claiming 4096 fragments, 10 us apart.
  const std::vector<uint8_t> one(1, 7);
  size_t peak_held = 0, peak_pending = 0;
  // Only fragment 0 of each frame is sent, so none completes; the whole run spans 100 ms of clock
  // time.
  for (uint32_t n = 0; n < 10'000; ++n) {
    auto sealed =
        seal_stream_packet(f.host_sealer, FrameFragment{{n, 0, 4096, n % 2 == 0, 0, 0}, one});
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->datagram.size(), 51u);
    f.deliver(std::move(sealed->datagram));
    f.clock.advance(std::chrono::microseconds(10));
    ASSERT_TRUE(f.receiver.turn(f.clock.now()));
    peak_held = std::max(peak_held, f.receiver.assembler().held_bytes());
    peak_pending = std::max(peak_pending, f.receiver.assembler().pending());
  }
  EXPECT_LE(peak_pending, FrameAssembler::PENDING_FRAMES_MAX);
  // Memory has to follow the bytes that arrived, not the claimed count: 4096 fragments of 1150
  // bytes would be about 4.7 MB for a single frame.
  EXPECT_LE(peak_held, 96u * 1024);
  std::printf("10000 claimed frames through the receiver: peak %zu bytes held in %zu frames\n",
              peak_held, peak_pending);

  // Then each datagram 1000 counters past the last, about 3400 a second.
  size_t most_missing = 0;
  for (uint32_t n = 0; n < 800; ++n) {
    // Sealing and throwing the result away uses up counters, which the receiver then sees as a
    // gap.
    for (int skipped = 0; skipped < 1000; ++skipped) {
      ASSERT_TRUE(f.host_sealer.seal(std::vector<uint8_t>(1)));
    }
    f.deliver(f.fragment(10'000 + n, false));
    f.clock.advance(std::chrono::microseconds(300));
    ASSERT_TRUE(f.receiver.turn(f.clock.now()));
    most_missing = std::max(most_missing, f.receiver.book().missing_count());
  }
  // Equality shows both that the limit is reached and that 800,000 skipped counters do not push
  // past it.
  EXPECT_EQ(most_missing, SequenceBook::MISSING_MAX);
  uint64_t missed = 0, lost = 0;
  // The host socket was last read before the first loop, so these reports cover both phases.
  for (const auto& report : reports_in(f.answers())) {
    missed += report.missed;
    lost += report.lost;
  }
  EXPECT_GT(lost, 0u);
  EXPECT_LE(lost, missed);
  std::printf("800 datagrams 1000 counters apart: at most %zu counters held\n", most_missing);

  // The stream still works: a whole keyframe reaches the decoder.
  EXPECT_EQ(f.decode->size(), 0u);
  // The number lies above 10,799, the highest used so far, so the frame is not taken for an old
  // one.
  f.deliver(f.fragment(20'000, true));
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  EXPECT_EQ(f.decode->size(), 1u);
}

TEST(DeskReceiver, AClosedDecodeQueueEndsTheReceiver) {
  ViewerFixture f;
  f.decode->close();
  ASSERT_TRUE(f.receiver.turn(f.clock.now()));
  // Closing the queue alone did not end the turn above; the receiver notices when it has a frame
  // to hand over. That takes a keyframe, since it starts out waiting for one.
  f.deliver(f.fragment(0, true));
  EXPECT_FALSE(f.receiver.turn(f.clock.now()));
}

TEST(DelayWindow, MeasuresHowFarTheIntervalLiesAboveTheBestDelay) {
  DelayWindow window;
  EXPECT_EQ(window.take_delay_ms(), 0.0f);  // no samples
  window.add_sample(5000);
  window.add_sample(7000);
  EXPECT_EQ(window.take_delay_ms(), 1.0f);  // mean 6000, best 5000
  window.add_sample(25000);
  // Samples are in microseconds, the result in milliseconds. Each take starts a new interval, so
  // the mean is 25000 alone, while the best delay carries over: 25000 - 5000 = 20 ms.
  EXPECT_EQ(window.take_delay_ms(), 20.0f);  // best still 5000
  for (int i = 0; i < 100; ++i) {
    window.add_sample(25000);
    window.take_delay_ms();
  }
  // Were 5000 still remembered, this would give 20 again; now the best is 25000, equal to the
  // mean.
  window.add_sample(25000);
  EXPECT_EQ(window.take_delay_ms(), 0.0f);  // 5000 has left the last 100 intervals
}

}  // namespace
}  // namespace tovra::desk::test
