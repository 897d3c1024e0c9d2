/*
 * Drives a playout on one thread with a hand-moved clock, checking when it plays, conceals, drops,
 * inserts or resets. A test pushes packets at the current time, pulls a device buffer and moves
 * the clock 10 ms on. What happened is then read from three places: the counters, the samples in
 * the buffer, and the fake decoder's log, where each packet appears under its tag. Later tests go
 * through playout_fill instead, which adds channel layout, volume and the report of played stamps.
 */
#include "audio/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "audio/audio_settings.h"
#include "fakes/fake_frame_decoder.h"

namespace tovra {
namespace {

using fakes::FakeFrameDecoder;
using fakes::tone_packet;

// Marks a concealment in the decoder's log, where a packet would show its tag. An expected run
// such as {19, C, 21} therefore also fixes where the concealment falls between packets.
constexpr int64_t C = FakeFrameDecoder::kConcealed;

// A loud, recognisable level for each packet.
float loud(uint32_t seq) { return 0.1f + static_cast<float>(seq % 7) * 0.01f; }

// One playout driven by hand: the test pushes packets and pulls device buffers, moving the audio
// clock itself. The sender's clock starts elsewhere; packet seq carries ts = kSenderBase + seq ×
// 10 ms.
struct Rig {
  // In microseconds, 5'000 s against the 10 s at which the rig's own clock starts. Code that
  // compared a stamp directly with local time would be out by 4'990 s.
  static constexpr uint64_t kSenderBase = 5'000'000'000;

  // Must stay declared before playout, whose initialiser hands this pointer to the decoder. The
  // decoder itself is moved into the playout, so this shared log is the test's only view of what
  // was decoded.
  std::shared_ptr<FakeFrameDecoder::Log> log = std::make_shared<FakeFrameDecoder::Log>();
  SharedPlayout playout{std::make_unique<FakeFrameDecoder>(log)};
  SharedPlayoutReport report;
  uint64_t now = 10'000'000;
  std::vector<float> out;
  std::optional<uint64_t> stamp;

  // The plain auto return type hands results back by value, so no reference into the playout
  // outlives the lock.
  template <class F>
  auto on(F f) {
    return playout.with_lock(f);
  }
  PlayoutCounters counters() {
    return on([](Playout& p) { return p.counters(); });
  }
  float target() {
    return on([](Playout& p) { return p.target(); });
  }
  // Milliseconds waiting beyond the target, negative when too little waits. Both figures are read
  // under one lock, so they belong to the same moment.
  float excess() {
    return on([](Playout& p) { return p.depth() - p.target(); });
  }
  uint64_t next_seq() {
    return on([](Playout& p) { return p.next_seq(); });
  }
  bool priming() {
    return on([](Playout& p) { return p.priming(); });
  }

  // The tag is what the log records, so giving a packet a tag other than its seq tells two packets
  // with the same seq apart. A negative ts_shift wraps in the cast to uint64_t, and the addition
  // wraps back, so −80'000 stamps the packet 80 ms earlier. Pushed at the same now, it looks 80 ms
  // later on the network.
  void push(uint32_t seq, float level, uint32_t tag, int64_t ts_shift = 0) {
    const uint64_t ts = kSenderBase + uint64_t{seq} * 10'000 + static_cast<uint64_t>(ts_shift);
    const auto bytes = tone_packet(tag, level);
    on([&](Playout& p) { p.push(seq, ts, bytes, now); });
  }
  void push(uint32_t seq) { push(seq, loud(seq), seq); }
  void push_silent(uint32_t seq) { push(seq, 0.0f, seq); }

  void pull(size_t frames = 480, uint16_t channels = 2, uint32_t rate = 48000) {
    // NaN compares unequal to everything, so a sample that pull left unwritten fails all_zero and
    // any comparison of levels, rather than passing as silence.
    out.assign(frames * std::max<uint16_t>(channels, 1), std::numeric_limits<float>::quiet_NaN());
    stamp = on([&](Playout& p) { return p.pull(out, channels, rate); });
  }
  void tick() { now += 10'000; }
  // Packets first .. first + count − 1, one every 10 ms, each followed by a 10-ms buffer.
  void stream(uint32_t first, uint32_t count, bool silent = false) {
    // The clock moves last, so on return now stands 10 ms after the last push. The cases that
    // measure a pause count from there.
    for (uint32_t seq = first; seq < first + count; ++seq) {
      if (silent) {
        push_silent(seq);
      } else {
        push(seq);
      }
      pull();
      tick();
    }
  }
  // 10-ms buffers without packets.
  void idle(int buffers) {
    for (int i = 0; i < buffers; ++i) {
      pull();
      tick();
    }
  }
  bool all_zero() const {
    return std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; });
  }
  const std::vector<int64_t>& decoded() const { return log->calls; }
};

// Whether `pattern` stands in `calls` as one contiguous run.
bool contains_run(const std::vector<int64_t>& calls, std::vector<int64_t> pattern) {
  return std::search(calls.begin(), calls.end(), pattern.begin(), pattern.end()) != calls.end();
}
bool never_decoded(const std::vector<int64_t>& calls, int64_t tag) {
  return std::find(calls.begin(), calls.end(), tag) == calls.end();
}

TEST(Playout, Cases) {
  struct Case {
    const char* scenario;
    std::function<void(Rig&)> run;
  };
  // Comparing whole PlayoutCounters is deliberately strict: fields left out of the initialiser are
  // expected at their defaults, so a case also fails on an event it does not mention.
  const Case cases[] = {
      {"a stream starting at 1000 plays silence until four packets cover the 40-ms target, then "
       "starts with packet 1000",
       [](Rig& r) {
         // Three packets are 30 ms, short of the 40-ms target, so nothing may be decoded yet.
         // Packet 1003 brings it to 40 ms.
         for (uint32_t seq = 1000; seq < 1003; ++seq) {
           r.push(seq);
           r.pull();
           r.tick();
           EXPECT_TRUE(r.all_zero());
           EXPECT_TRUE(r.decoded().empty());
           EXPECT_TRUE(r.priming());
         }
         r.stream(1003, 5);
         EXPECT_FALSE(r.priming());
         ASSERT_FALSE(r.decoded().empty());
         EXPECT_EQ(r.decoded().front(), 1000);
         EXPECT_TRUE(contains_run(r.decoded(), {1000, 1001, 1002, 1003}));
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 8}));
       }},
      {"a packet below next_seq is late and never played",
       [](Rig& r) {
         r.stream(0, 10);
         // Tag 902 sets this copy apart from the packet 2 that was already played, so the log can
         // show that the late one was not decoded.
         r.push(2, 0.5f, 902);
         r.stream(10, 5);
         EXPECT_TRUE(never_decoded(r.decoded(), 902));
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 16, .late = 1}));
       }},
      {"the same seq pushed twice before decoding: both received, the later bytes played",
       [](Rig& r) {
         r.stream(0, 3);
         // Packets 0 to 2 are too few to start playing and no pull comes between these two pushes,
         // so both copies of 3 arrive before either can be decoded.
         r.push(3, loud(3), 3);
         r.push(3, 0.5f, 903);
         r.stream(4, 5);
         EXPECT_TRUE(contains_run(r.decoded(), {2, 903, 4}));
         EXPECT_TRUE(never_decoded(r.decoded(), 3));
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 10, .duplicates = 1}));
       }},
      {"a jump of 201 beyond next_seq resets and starts again at the new seq",
       [](Rig& r) {
         r.push(500);
         r.pull();
         // 701 − 500 = 201, one past the largest jump allowed. The pull before it leaves next_seq
         // at 500, because a single packet does not end priming.
         r.push(701);
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 2, .resets = 1}));
         EXPECT_EQ(r.next_seq(), 701u);
         EXPECT_TRUE(r.priming());
       }},
      {"a jump of 200 does not reset",
       [](Rig& r) {
         r.push(500);
         r.pull();
         r.push(700);
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 2}));
         EXPECT_EQ(r.next_seq(), 500u);
       }},
      {"1.2 s without a push, then a packet: reset, priming again",
       [](Rig& r) {
         r.stream(0, 10);
         r.idle(120);
         EXPECT_FALSE(r.priming());
         // The last push was 1.21 s ago. Seq 130 is less than 200 beyond even packet 0, so the
         // reset can come only from the pause and not from the jump in numbers.
         r.push(130);
         EXPECT_EQ(r.counters().resets, 1u);
         EXPECT_TRUE(r.priming());
         EXPECT_EQ(r.next_seq(), 130u);
       }},
      {"1 s without a push is no reset",
       [](Rig& r) {
         r.stream(0, 10);
         // stream already left 10 ms after the last push, so the pause becomes exactly 1'000'000
         // µs, the longest that must not reset.
         r.now += 1'000'000 - 10'000;
         r.push(110);
         EXPECT_EQ(r.counters().resets, 0u);
       }},
      {"one packet lost while later ones wait: one concealment, a cut, the target 10 ms higher",
       [](Rig& r) {
         r.stream(0, 20);
         const float before = r.target();
         r.pull();  // packet 20 never comes
         r.tick();
         r.stream(21, 6);
         EXPECT_TRUE(contains_run(r.decoded(), {19, C, 21}));
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 26, .concealed = 1, .cuts = 1}));
         // Raised 10 ms above the target of the moment of the loss, which was still coming down.
         EXPECT_GT(r.target(), before + 9.5f);
         EXPECT_LE(r.target(), before + 10.0f);
       }},
      {"a loss after silence conceals without a cut or a higher target",
       [](Rig& r) {
         r.stream(0, 20, /*silent=*/true);
         const float before = r.target();
         r.pull();
         r.tick();
         r.stream(21, 6, /*silent=*/true);
         EXPECT_TRUE(contains_run(r.decoded(), {19, C, 21}));
         EXPECT_EQ(r.counters(), (PlayoutCounters{.received = 26, .concealed = 1}));
         EXPECT_LE(r.target(), before);
       }},
      {"the boost never lifts the target beyond 80 ms",
       [](Rig& r) {
         // Every other packet is lost: each loss after sound is a new cut.
         for (uint32_t seq = 0; seq < 200; seq += 2) {
           // Two buffers per packet keep time with the sender, since the seq also moves on by two.
           // The playout thus runs short through loss alone.
           r.push(seq);
           r.pull();
           r.tick();
           r.pull();
           r.tick();
         }
         EXPECT_GT(r.counters().cuts, 20u);
         EXPECT_GE(r.target(), 79.0f);
         EXPECT_LE(r.target(), 80.0f);
       }},
      {"all packets stop: six concealments wait for the missing packet, then each concealment "
       "moves on by one",
       [](Rig& r) {
         r.stream(0, 20);
         r.idle(20);
         const PlayoutCounters c = r.counters();
         EXPECT_GT(c.concealed, 6u);
         EXPECT_EQ(c.cuts, 1u);
         // The first six concealments hold next_seq at 20 in case the packet still comes. With 17
         // concealed, for example, it ends at 20 + 17 − 6 = 31. The whole run counts as one cut.
         EXPECT_EQ(r.next_seq(), 20 + c.concealed - 6);
       }},
      {"60 ms above the target: whole packets are dropped until the excess is at most 50 ms",
       [](Rig& r) {
         for (uint32_t seq = 0; seq < 10; ++seq) r.push(seq);  // one burst: 100 ms waiting
         r.pull();
         // Each drop takes away 10 ms; after the first the excess is still over 50 ms, so a second
         // follows.
         EXPECT_EQ(r.counters().dropped, 2u);
         ASSERT_GE(r.decoded().size(), 3u);
         EXPECT_EQ(std::vector<int64_t>(r.decoded().begin(), r.decoded().begin() + 3),
                   (std::vector<int64_t>{0, 1, 2}));
         // Packets 0 and 1 were decoded and thrown away: what plays first is packet 2.
         EXPECT_EQ(r.out[0], loud(2));
         EXPECT_EQ(r.out[1], loud(2) / 2);
       }},
      {"sound 43 ms above the target is kept",
       [](Rig& r) {
         for (uint32_t seq = 0; seq < 8; ++seq) r.push(seq);
         r.pull();
         EXPECT_EQ(r.counters().dropped, 0u);
         EXPECT_EQ(r.out[0], loud(0));
       }},
      {"silence 43 ms above the target is dropped while the packet before was silent too",
       [](Rig& r) {
         // The same burst of eight as in the case before, only silent, so the two drops come from
         // the lower limit that applies to silence.
         for (uint32_t seq = 0; seq < 8; ++seq) r.push_silent(seq);
         r.pull();
         EXPECT_EQ(r.counters().dropped, 2u);
       }},
      {"45 ms below the target: one concealment frame after the next decoded packet",
       [](Rig& r) {
         r.stream(0, 29);
         // Two packets 80 ms late raise the jitter and with it the target at once.
         r.push(29, loud(29), 29, -80'000);
         r.pull();
         r.tick();
         r.push(30, loud(30), 30, -80'000);
         // Read after the push and before the pull, this is the state the next pull acts on. The
         // two bounds check that the setup really lands between 40 and 50 ms short.
         const float excess = r.excess();
         ASSERT_LT(excess, -40.0f);
         ASSERT_GT(excess, -50.0f);
         const size_t decoded_before = r.decoded().size();
         r.pull();
         r.tick();
         r.stream(31, 5);
         EXPECT_EQ(r.counters().inserted, 1u);
         const auto& calls = r.decoded();
         ASSERT_GT(calls.size(), decoded_before + 1);
         // The waiting packet is decoded first and the extra frame is made after it. It counts as
         // inserted, not concealed, because no packet was missing.
         EXPECT_NE(calls[decoded_before], C);
         EXPECT_EQ(calls[decoded_before + 1], C);
         EXPECT_EQ(r.counters().concealed, 0u);
       }},
      {"a device at 44100 Hz advances about 48000/44100 frames per output frame",
       [](Rig& r) {
         r.stream(0, 20);
         const uint64_t first = r.next_seq();
         // 441 frames at 44.1 kHz are 10 ms: one packet per buffer, neither piling up nor
         // running dry.
         for (uint32_t seq = 20; seq < 320; ++seq) {
           r.push(seq);
           r.pull(441, 2, 44100);
           r.tick();
         }
         EXPECT_NEAR(static_cast<double>(r.next_seq() - first), 300.0, 2.0);
         const PlayoutCounters c = r.counters();
         // The counters are unsigned, so a zero sum means each of them is zero.
         EXPECT_EQ(c.dropped + c.inserted + c.concealed, 0u);
         EXPECT_NEAR(r.on([](Playout& p) { return p.device_period(); }), 10.0f, 0.01f);
       }},
      {"a device rate of 0 gets silence and moves nothing",
       [](Rig& r) {
         r.stream(0, 10);
         const uint64_t before = r.next_seq();
         r.pull(480, 2, 0);
         EXPECT_TRUE(r.all_zero());
         EXPECT_FALSE(r.stamp);
         r.pull(480, 2, 400'000);
         EXPECT_TRUE(r.all_zero());
         EXPECT_EQ(r.next_seq(), before);
       }},
  };
  // Each case gets a fresh Rig. A failed ASSERT inside a case returns only from its lambda, so the
  // remaining cases still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Rig rig;
    c.run(rig);
  }
}

// Two playouts fed alike stay alike; only the way the buffer is handed out differs.
TEST(Playout, OutputFormsVolumeAndReport) {
  auto feed = [](Rig& r) { r.stream(0, 30); };
  struct Form {
    const char* scenario;
    uint16_t channels;
    float volume;
    std::function<float(float left, float right, size_t channel)> expected;
  };
  // Each expected function works out one output sample from the stereo pair of the reference. At
  // volume 0.5 the samples are scaled by 0.25, not by 0.5.
  const Form forms[] = {
      {"stereo at full volume is unchanged", 2, 1.0f,
       [](float l, float r, size_t ch) { return ch == 0 ? l : r; }},
      {"volume 500 scales by 0.25", 2, 0.5f,
       [](float l, float r, size_t ch) { return (ch == 0 ? l : r) * 0.25f; }},
      {"mono gets the average of left and right", 1, 1.0f,
       [](float l, float r, size_t) { return (l + r) / 2; }},
      {"six channels: left, right, then silence", 6, 1.0f,
       [](float l, float r, size_t ch) { return ch == 0   ? l
                                                : ch == 1 ? r
                                                          : 0.0f; }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.scenario);
    Rig reference, device;
    feed(reference);
    feed(device);
    set_output_volume(form.volume);
    for (int buffer = 0; buffer < 3; ++buffer) {
      // The reference calls pull directly and so stays plain stereo without volume, while the
      // device goes through playout_fill. Both must take the same number of buffers to stay in
      // step.
      reference.pull(480, 2, 48000);
      std::vector<float> out(480 * form.channels);
      playout_fill(device.playout, device.report, out, form.channels, 48000, 12'000, device.now);
      for (size_t frame = 0; frame < 480; ++frame) {
        for (size_t ch = 0; ch < form.channels; ++ch) {
          ASSERT_FLOAT_EQ(out[frame * form.channels + ch],
                          form.expected(reference.out[frame * 2], reference.out[frame * 2 + 1], ch))
              << "frame " << frame << " channel " << ch;
        }
      }
      device.tick();
    }
    // The volume is set through a free function and belongs to no Rig, so it is put back to full
    // for whatever runs next.
    set_output_volume(1.0f);
    // Each buffer reports when it plays (now + output delay) and the sender time it starts with,
    // 10 ms of sender time apart.
    auto played = device.report.with_lock([](PlayoutReport& r) {
      EXPECT_EQ(r.output_delay_us, 12'000u);
      // Returns a copy, so the stamps can be checked after the lock is released.
      return r.played;
    });
    ASSERT_EQ(played.size(), 3u);
    for (size_t i = 0; i < played.size(); ++i) {
      // Start of the clock, 30 streamed packets, the buffers already filled, then the output
      // delay: the third buffer plays at 10'332'000.
      EXPECT_EQ(played[i].play_time_us, 10'000'000 + 30 * 10'000 + i * 10'000 + 12'000);
      if (i > 0) {
        EXPECT_NEAR(static_cast<double>(played[i].ts - played[i - 1].ts), 10'000.0, 50.0);
      }
    }
    // Packet 29 was the last one pushed and its sound ends at this sender time, so no buffer may
    // claim to start there or later.
    EXPECT_LT(played.back().ts, Rig::kSenderBase + 30 * 10'000);
  }
}

TEST(Playout, ReportHoldsAtMostTenThousandStamps) {
  Rig rig;
  rig.stream(0, 10);
  // One stereo frame per call, so the 10'001 calls ask for only about 208 ms of sound while
  // offering one stamp more than the report may hold.
  std::vector<float> out(2);
  for (int i = 0; i < 10'001; ++i) {
    playout_fill(rig.playout, rig.report, out, 2, 48000, 0, rig.now);
  }
  EXPECT_EQ(rig.report.with_lock([](PlayoutReport& r) { return r.played.size(); }),
            kMaxPlayedStamps);
}

}  // namespace
}  // namespace tovra
