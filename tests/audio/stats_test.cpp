#include "audio/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fakes/fake_frame_decoder.h"
#include "kit/clock.h"
#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

TEST(AudioStatsMath, MedianAndP95) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    double median, p95;
  };
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  const Case cases[] = {
      {{5, 1, 3, 2}, 3, 3},
      {{7.5}, 7.5, 7.5},
      {twenty, 11, 19},
      {{}, nan, nan},
  };
  for (const Case& c : cases) {
    auto [median, p95] = median_p95(c.values);
    if (std::isnan(c.median)) {
      EXPECT_TRUE(std::isnan(median) && std::isnan(p95));
    } else {
      EXPECT_EQ(median, c.median);
      EXPECT_EQ(p95, c.p95);
    }
  }
}

TEST(AudioStatsMath, ClockSampleFromAnEcho) {
  struct Case {
    const char* scenario;
    uint64_t t, t_peer, now;
    ClockSample expected;
  };
  const Case cases[] = {
      {"ordinary",
       1'000'000,
       9'000'500,
       1'001'000,
       {.rtt = 1000, .offset = 8'000'000, .at = 1'001'000}},
      {"odd sum rounds down",
       1'000'000,
       5'000'000,
       1'000'001,
       {.rtt = 1, .offset = 4'000'000, .at = 1'000'001}},
      {"sender clock behind",
       5'000'000,
       1'000'000,
       5'002'000,
       {.rtt = 2000, .offset = -4'001'000, .at = 5'002'000}},
      {"echoed t later than now",
       2'000'000,
       3'000'000,
       1'000'000,
       {.rtt = 0, .offset = 1'500'000, .at = 1'000'000}},
      {"echoed t near the top of the range",
       std::numeric_limits<uint64_t>::max(),
       0,
       2,
       {.rtt = 0, .offset = std::numeric_limits<int64_t>::min(), .at = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(clock_sample_from_echo(c.t, c.t_peer, c.now), c.expected);
  }
}

// Over hours the two audio clocks drift apart. The offset must come from recent exchanges: the
// fastest exchange of the whole session may be hours old and its offset far off by now.
TEST(AudioStatsMath, OffsetComesFromTheFastestRecentExchange) {
  ClockSamples samples;
  EXPECT_FALSE(samples.best());
  // One fast exchange at the start, then two hours of slower ones while the sender's clock runs
  // 100 ppm fast: 0.1 ms more offset every second.
  samples.add({.rtt = 200, .offset = 0, .at = 1'000'000});
  uint64_t now = 1'000'000;
  for (int i = 0; i < 2 * 3600 * 2; ++i) {
    now += 500'000;
    const int64_t offset = static_cast<int64_t>((now - 1'000'000) / 10'000);
    samples.add({.rtt = static_cast<uint64_t>(900 + (i % 5) * 100), .offset = offset, .at = now});
  }
  auto best = samples.best();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->rtt, 900u);
  EXPECT_GT(best->at, now - ClockSamples::kClockWindowUs);
  EXPECT_NEAR(static_cast<double>(best->offset), 720'000.0, 1'000.0);
  EXPECT_LE(samples.size(), 21u);

  // Inside the window the smallest round trip wins, the newest of equals.
  ClockSamples window;
  window.add({.rtt = 500, .offset = 1, .at = 10'000'000});
  window.add({.rtt = 300, .offset = 2, .at = 10'500'000});
  window.add({.rtt = 800, .offset = 3, .at = 11'000'000});
  window.add({.rtt = 300, .offset = 4, .at = 11'500'000});
  EXPECT_EQ(window.best()->offset, 4);
  window.add({.rtt = 900, .offset = 5, .at = 21'400'000});
  EXPECT_EQ(window.best()->offset, 4);
  window.add({.rtt = 900, .offset = 6, .at = 21'600'000});
  EXPECT_EQ(window.best()->offset, 6);
}

// A session's statistics over a playout fed by hand, on a manual clock.
class AudioStatsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three packets of a stream that starts at 10, and one late one.
    auto bytes = fakes::tone_packet(1, 0.2f);
    playout_.with_lock([&](Playout& p) {
      for (uint32_t seq = 10; seq < 13; ++seq) p.push(seq, seq * 10'000, bytes, 0);
      p.push(5, 50'000, bytes, 0);
    });
  }
  // Two buffers played: at listener times 1'000'000 and 1'010'000 (output delay included), of
  // sender time stamps 100'000 and 110'000.
  void play_two() {
    report_.with_lock([](PlayoutReport& r) {
      r.output_delay_us = 4'600;
      r.played.push_back({.play_time_us = 1'000'000, .ts = 100'000});
      r.played.push_back({.play_time_us = 1'010'000, .ts = 110'000});
    });
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto event = events_.try_recv()) {
      if (auto* log = std::get_if<ui_event::Log>(&*event)) {
        if (log->text.starts_with("som de ")) out.push_back(log->text);
      }
    }
    return out;
  }
  size_t stamps_left() {
    return report_.with_lock([](PlayoutReport& r) { return r.played.size(); });
  }

  ScratchDir dir_;
  ScopedEnv home_{"TOVRA_HOME", dir_.path().string()};
  ManualClock clock_;
  SharedPlayout playout_{
      std::make_unique<fakes::FakeFrameDecoder>(std::make_shared<fakes::FakeFrameDecoder::Log>())};
  SharedPlayoutReport report_;
  ClockSamples samples_;
  mpsc::Receiver<UiEvent> events_ = subscribe_events();
};

TEST_F(AudioStatsSession, FirstLineAfterThirtySecondsWithTheTotals) {
  ScopedEnv quiet("TOVRA_AUDIO_STATS", std::nullopt);
  ScopedEnv no_csv("TOVRA_AUDIO_LOG", std::nullopt);
  AudioStats stats = AudioStats::create("Mesa", clock_);
  EXPECT_FALSE(stats.has_csv());
  // The sender's clock is 900'000 µs ahead of this one; the fastest exchange says so.
  samples_.add({.rtt = 1'500, .offset = 900'000, .at = 500'000});
  samples_.add({.rtt = 1'200, .offset = 899'000, .at = 1'000'000});
  play_two();
  clock_.advance(29'999ms);
  stats.step(playout_, report_, samples_);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(stamps_left(), 2u);
  clock_.advance(1ms);
  stats.step(playout_, report_, samples_);
  // Delays: (899'000 + 1'000'000 − 100'000) / 1000 = 1799 ms, and the same for the second.
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "som de Mesa: atraso 1799 ms (p95 1799), buffer 40 ms, ida e volta 1.2 "
                         "ms, saída 5 ms; 0 quadro(s) ocultado(s) em 0 corte(s), 1 atrasado(s), 0 "
                         "descartado(s)"});
  EXPECT_EQ(stamps_left(), 0u);
  // The next line shows what changed since this one.
  clock_.advance(30s);
  stats.step(playout_, report_, samples_);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "som de Mesa: atraso NaN ms (p95 NaN), buffer 40 ms, ida e volta 1.2 ms, "
                         "saída 5 ms; 0 quadro(s) ocultado(s) em 0 corte(s), 0 atrasado(s), 0 "
                         "descartado(s)"});
}

TEST_F(AudioStatsSession, NoClockSampleMeansNoLineNoRowAndNothingTaken) {
  ScopedEnv often("TOVRA_AUDIO_STATS", "1");
  const auto csv = dir_ / "sons.csv";
  ScopedEnv log("TOVRA_AUDIO_LOG", csv.string());
  AudioStats stats = AudioStats::create("Mesa", clock_);
  play_two();
  clock_.advance(60s);
  stats.step(playout_, report_, samples_);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(stamps_left(), 2u);
  EXPECT_EQ(read_file(csv), std::string(kAudioCsvHeader));
}

TEST_F(AudioStatsSession, EveryTwoSecondsWithTheVariableAndCsvRowsAppendedEverySecond) {
  ScopedEnv often("TOVRA_AUDIO_STATS", "");
  const auto csv = dir_ / "sons.csv";
  write_file(csv, "antes\n");
  ScopedEnv log("TOVRA_AUDIO_LOG", csv.string());
  AudioStats first = AudioStats::create("Mesa", clock_);
  AudioStats second = AudioStats::create("Sala", clock_);
  ASSERT_TRUE(first.has_csv());
  samples_.add({.rtt = 2'000, .offset = 0, .at = 1'000'000});

  clock_.advance(1s);
  play_two();
  first.step(playout_, report_, samples_);   // a row with this batch
  second.step(playout_, report_, samples_);  // a row whose batch is empty
  EXPECT_TRUE(lines().empty());
  clock_.advance(1s);
  first.step(playout_, report_, samples_);  // a row and, at 2 s, the first line
  EXPECT_EQ(lines().size(), 1u);

  const std::string header(kAudioCsvHeader);
  EXPECT_EQ(read_file(csv), "antes\n" + header + header +
                                "1.0,900.0,900.0,40.0,0.0,0.0,2.0,4.6,4,1,0,0,0,0,0\n"
                                "1.0,NaN,NaN,40.0,0.0,0.0,2.0,4.6,4,1,0,0,0,0,0\n"
                                "2.0,NaN,NaN,40.0,0.0,0.0,2.0,4.6,4,1,0,0,0,0,0\n");
}

}  // namespace
}  // namespace tovra
