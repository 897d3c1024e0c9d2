#include <gtest/gtest.h>

#include "desk/stream_fixture.h"

namespace tovra::desk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Collects what the host sends: a socket standing in for the viewer.
struct Capture {
  std::shared_ptr<UdpSocket> viewer = std::make_shared<UdpSocket>(bound_socket());
  std::shared_ptr<UdpSocket> host = std::make_shared<UdpSocket>(bound_socket());
  SocketAddress viewer_address = SocketAddress::loopback(viewer->local_port());
  SocketAddress host_address = SocketAddress::loopback(host->local_port());

  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> out;
    StreamSim::drain(*viewer, host_address,
                     [&](std::span<uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
    return out;
  }
};

uint64_t counter_of(const std::vector<uint8_t>& datagram) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | datagram[i];
  return counter;
}

std::vector<uint64_t> counters_of(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<uint64_t> out;
  for (const auto& d : datagrams) out.push_back(counter_of(d));
  return out;
}

struct HostFixture {
  SteppingClock clock;
  Capture capture;
  SessionKey key = *fresh_session_key();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  DatagramSender sender{capture.host, capture.viewer_address, {}, clock};
  DeskStreamState state{stop, 20000, clock.now()};
  Packetizer packetizer{key, sender, state, clock};
  FeedbackHandler feedback{key, sender, state, *RateController::create({8000, 100000, 20000}),
                           clock};
  PacketSealer viewer_sealer{key, direction::desk_viewer_to_host};

  void send_frames(size_t count, size_t bytes = 1150 * 10) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(
          packetizer.send_frame({std::vector<uint8_t>(bytes, 1), 0, i == 0}, false).has_value());
    }
  }
  std::vector<uint8_t> viewer_datagram(const StreamPacket& packet) {
    return seal_stream_packet(viewer_sealer, packet)->datagram;
  }
  void deliver(std::vector<uint8_t> datagram) { feedback.on_datagram(datagram); }
};

TEST(DeskSender, NacksResendStoredDatagramsOnceEachWithinTheSpacing) {
  HostFixture f;
  f.send_frames(1);  // counters 0..9
  ASSERT_EQ(f.capture.take().size(), 10u);
  struct Case {
    const char* name;
    std::vector<uint64_t> nack;
    int after_ms;
    std::vector<uint64_t> resent;
  };
  const std::vector<Case> cases = {
      {"a kept counter", {3}, 0, {3}},
      {"the same counter three times in one list", {4, 4, 4}, 0, {4}},
      {"asked again within the spacing", {3}, 5, {}},
      {"asked again after the spacing", {3}, 20, {3}},
      {"never sent", {10, 11}, 0, {}},
      {"mixed", {2, 2, 5, 99}, 0, {2, 5}},
  };
  for (const auto& c : cases) {
    f.clock.advance(milliseconds(c.after_ms));
    f.deliver(f.viewer_datagram(Nack{c.nack}));
    EXPECT_EQ(counters_of(f.capture.take()), c.resent) << c.name;
  }
  // Resent bytes are the stored datagram, unchanged.
  f.clock.advance(milliseconds(50));
  f.deliver(f.viewer_datagram(Nack{{7}}));
  auto resent = f.capture.take();
  ASSERT_EQ(resent.size(), 1u);
  PacketOpener opener(f.key, direction::desk_host_to_viewer);
  auto opened = open_stream_packet(opener, resent[0]);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->counter, 7u);
  EXPECT_EQ(std::get<FrameFragment>(opened->packet).header.index, 7u);
}

TEST(DeskSender, WhileTheLinkHoldsAQueueADatagramIsNotResentBeforeACopyCouldArrive) {
  HostFixture f;
  f.send_frames(1);
  f.capture.take();
  auto resent_after = [&](int ms) {
    f.clock.advance(milliseconds(ms));
    f.deliver(f.viewer_datagram(Nack{{3}}));
    return f.capture.take().size();
  };
  EXPECT_EQ(resent_after(0), 1u);
  EXPECT_EQ(resent_after(20), 1u);  // no queue reported: 20 ms apart
  // The viewer reports 100 ms of queue: a copy needs that long and a little more to arrive.
  f.deliver(f.viewer_datagram(ReceiverReport{10, 0, 0, 100, false, 1}));
  EXPECT_EQ(resent_after(0), 0u);
  EXPECT_EQ(resent_after(60), 0u);
  EXPECT_EQ(resent_after(59), 0u);
  EXPECT_EQ(resent_after(1), 1u);
  // The queue gone, the spacing is short again.
  f.deliver(f.viewer_datagram(ReceiverReport{10, 0, 0, 0, false, 2}));
  EXPECT_EQ(resent_after(20), 1u);
}

TEST(DeskSender, OnlyTheLast4096DatagramsAreKept) {
  HostFixture f;
  for (int i = 0; i < 5; ++i) {
    f.send_frames(1, 1150 * 1000);  // 1000 datagrams each
    f.capture.take();
  }
  EXPECT_EQ(f.state.resend_store.size(), ResendStore::CAPACITY);
  f.deliver(f.viewer_datagram(Nack{{903, 904, 4999}}));
  EXPECT_EQ(counters_of(f.capture.take()), (std::vector<uint64_t>{904, 4999}));
}

TEST(DeskSender, HostileViewerDatagramsChangeNothing) {
  HostFixture f;
  f.send_frames(1);
  f.capture.take();
  const auto report = f.viewer_datagram(ReceiverReport{10, 0, 0, 0, true, 1});
  f.clock.advance(seconds(2));
  const auto before = f.state.last_feedback();
  auto flipped = report;
  flipped[12] ^= 1;
  PacketSealer wrong_direction(f.key, direction::desk_host_to_viewer);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  const std::vector<Case> cases = {
      {"tampered", flipped},
      {"truncated", std::vector<uint8_t>(report.begin(), report.end() - 1)},
      {"reflected: sealed in the host's own direction",
       seal_stream_packet(wrong_direction, ReceiverReport{10, 0, 0, 0, true, 1})->datagram},
      {"sealed with another session's key",
       [] {
         PacketSealer other(*fresh_session_key(), direction::desk_viewer_to_host);
         return seal_stream_packet(other, ReceiverReport{10, 0, 0, 0, true, 1})->datagram;
       }()},
  };
  for (const auto& c : cases) {
    f.deliver(c.datagram);
    EXPECT_EQ(f.state.last_feedback(), before) << c.name;
    EXPECT_FALSE(f.state.keyframe_wanted.load()) << c.name;
  }
  f.deliver(report);
  EXPECT_EQ(f.state.last_feedback(), f.clock.now());
  EXPECT_TRUE(f.state.keyframe_wanted.exchange(false));
  // The same report again is a replay: it keeps nothing alive and asks for nothing.
  f.clock.advance(seconds(1));
  f.deliver(report);
  EXPECT_EQ(f.state.last_feedback(), f.clock.now() - seconds(1));
  EXPECT_FALSE(f.state.keyframe_wanted.load());
  // A replayed Nack resends nothing.
  const auto nack = f.viewer_datagram(Nack{{1}});
  f.deliver(nack);
  EXPECT_EQ(f.capture.take().size(), 1u);
  f.clock.advance(seconds(1));
  f.deliver(nack);
  EXPECT_TRUE(f.capture.take().empty());
}

TEST(DeskSender, AFrameTooLargeForTheStreamIsDroppedWholeAndAKeyframeForced) {
  HostFixture f;
  ASSERT_TRUE(
      f.packetizer.send_frame({std::vector<uint8_t>(FRAME_BYTES_MAX + 1, 1), 0, false}, false));
  EXPECT_TRUE(f.capture.take().empty());
  EXPECT_TRUE(f.state.keyframe_forced.exchange(false));
  EXPECT_EQ(f.packetizer.next_frame(), 1u);  // its number is used up: the viewer sees the gap
  // An empty frame sends nothing either, and also uses up its number.
  ASSERT_TRUE(f.packetizer.send_frame({{}, 0, false}, false));
  EXPECT_EQ(f.packetizer.next_frame(), 2u);
  EXPECT_FALSE(f.state.keyframe_forced.load());
}

TEST(DeskSender, AFullFrameQueueDropsTheOldestAndLeavesAGapForAKeyframe) {
  FrameQueue queue(FRAME_QUEUE_CAPACITY);
  for (uint64_t i = 0; i < FRAME_QUEUE_CAPACITY + 2; ++i)
    queue.push_dropping_oldest({{}, i, false});
  auto first = queue.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value.capture_us, 2u);
  EXPECT_TRUE(first->dropped_before);
  EXPECT_FALSE(queue.try_pop()->dropped_before);

  HostFixture f;
  ASSERT_TRUE(f.packetizer.send_frame({std::vector<uint8_t>(10, 1), 0, true}, false));
  ASSERT_TRUE(f.packetizer.send_frame({std::vector<uint8_t>(10, 1), 0, false}, true));
  EXPECT_TRUE(f.state.keyframe_forced.load());
  auto sent = f.capture.take();
  ASSERT_EQ(sent.size(), 2u);
  PacketOpener opener(f.key, direction::desk_host_to_viewer);
  EXPECT_EQ(std::get<FrameFragment>(open_stream_packet(opener, sent[0])->packet).header.frame, 0u);
  EXPECT_EQ(std::get<FrameFragment>(open_stream_packet(opener, sent[1])->packet).header.frame, 2u);
}

TEST(DeskSender, SimulatedLossAndBottleneck) {
  SteppingClock clock;
  Capture capture;
  std::vector<uint8_t> datagram(1200, 0);
  {
    DatagramSender lossy(capture.host, capture.viewer_address, {0, 1.5}, clock);
    for (int i = 0; i < 20; ++i) lossy.send(datagram);
    EXPECT_TRUE(capture.take().empty());
  }
  DatagramSender slow(capture.host, capture.viewer_address, {1000, 0}, clock);
  for (int i = 0; i < 30; ++i) slow.send(datagram);
  // 9.6 ms each on the link; what would wait more than 150 ms is dropped: 16 are queued.
  EXPECT_EQ(slow.send_due(clock.now() + std::chrono::microseconds(9599)), 0u);
  EXPECT_EQ(slow.send_due(clock.now() + std::chrono::microseconds(9600)), 1u);
  EXPECT_EQ(slow.send_due(clock.now() + seconds(1)), 15u);
  EXPECT_EQ(capture.take().size(), 16u);
}

// A source that records when it was asked for frames, and whether keyframes were forced.
class RecordingSource final : public FrameSource {
 public:
  explicit RecordingSource(SteppingClock& clock) : clock_(clock) {}
  Status encode_step(uint32_t kbps, bool force_keyframe) override {
    calls.push_back({clock_.now(), force_keyframe, kbps});
    if (stall_at && calls.size() == *stall_at) clock_.advance(seconds(1));
    if (fail_at && calls.size() == *fail_at) return fail("falhou ao codificar");
    return {};
  }
  struct Call {
    Instant at;
    bool forced;
    uint32_t kbps;
  };
  std::vector<Call> calls;
  std::optional<size_t> stall_at;
  std::optional<size_t> fail_at;

 private:
  SteppingClock& clock_;
};

struct LoopFixture {
  SteppingClock clock;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  DeskStreamState state{stop, 20000, clock.now()};
  RecordingSource source{clock};
  std::vector<std::string> lines;
  SenderLoop loop{state, source, 20, "visor", clock, [this](std::string l) { lines.push_back(l); }};

  void run_until(Instant end) {
    while (clock.now() < end) {
      state.set_last_feedback(clock.now());
      ASSERT_FALSE(loop.step().has_value());
    }
  }
};

TEST(DeskSender, AfterAStallTheScheduleStartsAgainInsteadOfCatchingUp) {
  LoopFixture f;
  f.source.stall_at = 10;  // the 10th frame takes a whole second
  const Instant start = f.clock.now();
  f.run_until(start + seconds(2));
  // Frames 0..9 at 50 ms spacing, then the stall; afterwards one frame at once and 50 ms spacing
  // again, never a burst of the 20 missed frames.
  for (size_t i = 11; i < f.source.calls.size(); ++i) {
    EXPECT_EQ(f.source.calls[i].at - f.source.calls[i - 1].at, milliseconds(50)) << i;
  }
  EXPECT_EQ(f.source.calls[10].at - f.source.calls[9].at, seconds(1));
}

TEST(DeskSender, KeyframeRequestsAreHonouredAtMostTwiceASecond) {
  LoopFixture f;
  const Instant start = f.clock.now();
  auto forced_between = [&](Instant from, Instant to) {
    int count = 0;
    for (const auto& call : f.source.calls) count += call.forced && call.at >= from && call.at < to;
    return count;
  };
  f.state.keyframe_wanted = true;  // within the first 0.5 s: dropped
  f.run_until(start + milliseconds(600));
  EXPECT_EQ(forced_between(start, start + milliseconds(600)), 0);
  f.state.keyframe_wanted = true;
  f.run_until(start + milliseconds(900));
  f.state.keyframe_wanted = true;  // 0.3 s later: dropped
  f.run_until(start + milliseconds(1200));
  EXPECT_EQ(forced_between(start + milliseconds(600), start + milliseconds(1200)), 1);
  // The host's own need for a keyframe is not held back.
  f.state.keyframe_forced = true;
  f.run_until(start + milliseconds(1300));
  EXPECT_EQ(forced_between(start + milliseconds(1200), start + milliseconds(1300)), 1);
  EXPECT_EQ(f.loop.keyframes(), 3u);
}

TEST(DeskSender, AKeyframeThatMayStillBeCrossingTheLinkIsNotSentAgain) {
  struct Case {
    uint64_t keyframe_bytes;
    uint32_t rate_kbps;
    Clock::Steady::duration hold;
  };
  const Case cases[] = {
      {0, 20000, milliseconds(500)},      // no keyframe sent yet
      {16000, 2000, milliseconds(500)},   // 64 ms on the link: the spacing rules
      {100000, 2000, milliseconds(950)},  // 400 ms on the link, twice, and a report's round
      {1000000, 2000, seconds(2)},        // at most 2 s
      {100000, 0, seconds(2)},            // no rate: as slow as can be
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenderLoop::keyframe_hold(c.keyframe_bytes, c.rate_kbps), c.hold)
        << c.keyframe_bytes << " bytes at " << c.rate_kbps;
  }
  // A viewer behind a 2000 kbit/s link asks every 100 ms while a 100 KB keyframe is on its way.
  LoopFixture f;
  f.state.rate_kbps = 2000;
  f.state.keyframe_bytes = 100000;
  const Instant start = f.clock.now();
  for (Instant t = start; t < start + seconds(4); t += milliseconds(100)) {
    f.state.keyframe_wanted = true;
    f.run_until(t + milliseconds(100));
  }
  std::vector<Instant> forced;
  for (const auto& call : f.source.calls) {
    if (call.forced) forced.push_back(call.at);
  }
  ASSERT_GE(forced.size(), 2u);
  EXPECT_LE(forced.size(), 4u);
  for (size_t i = 1; i < forced.size(); ++i) {
    EXPECT_GT(forced[i] - forced[i - 1], milliseconds(950)) << i;
  }
}

TEST(DeskSender, ResendsAreTakenOutOfTheEncodersShareOfTheTarget) {
  LoopFixture f;
  f.state.rate_kbps = 2000;
  const Instant start = f.clock.now();
  // 200 kbit/s of resends: 1250 bytes every 50 ms frame.
  for (Instant t = start; t < start + seconds(3); t += milliseconds(50)) {
    f.state.resent_bytes += 1250;
    f.run_until(t + milliseconds(50));
  }
  EXPECT_NEAR(f.source.calls.back().kbps, 1800, 20);
  // Resends beyond their budget's quarter never starve the encoder below three quarters.
  for (Instant t = f.clock.now(); t < start + seconds(6); t += milliseconds(50)) {
    f.state.resent_bytes += 12500;
    f.run_until(t + milliseconds(50));
  }
  EXPECT_EQ(f.source.calls.back().kbps, 1500u);
  // Without resends the encoder has the whole target again (the average forgets in seconds).
  f.run_until(start + seconds(14));
  EXPECT_NEAR(f.source.calls.back().kbps, 2000, 20);
}

TEST(DeskSender, LoopEnds) {
  {
    LoopFixture f;
    f.stop->store(true);
    auto end = f.loop.step();
    ASSERT_TRUE(end && end->has_value());
    EXPECT_EQ(**end, "visor encerrou a transmissão");
  }
  {
    LoopFixture f;
    f.source.fail_at = 3;
    std::optional<Result<std::string>> end;
    while (!(end = f.loop.step())) f.state.set_last_feedback(f.clock.now());
    ASSERT_FALSE(end->has_value());
    EXPECT_EQ(end->error().message(), "falhou ao codificar");
    EXPECT_TRUE(f.stop->load());
  }
  {
    // Only reports keep the stream alive; the statistics line goes out once a second.
    LoopFixture f;
    std::optional<Result<std::string>> end;
    while (!(end = f.loop.step())) {
    }
    EXPECT_EQ(**end, "visor parou de responder");
    ASSERT_GE(f.lines.size(), 5u);
    EXPECT_NE(f.lines[0].find("s  enviando   0.0 Mbps (alvo  20.0)  perda  0.0%"),
              std::string::npos)
        << f.lines[0];
  }
}

}  // namespace
}  // namespace tovra::desk::test
