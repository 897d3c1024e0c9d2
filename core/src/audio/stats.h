// The statistics of one listener session: how late its sound plays, from the sender's capture to
// this computer's output, with the two audio clocks related by the TimeProbe/TimeEcho exchange.
// A summary line goes to the log every 30 s (2 s with TOVRA_AUDIO_STATS present) and, when
// TOVRA_AUDIO_LOG names a file, one CSV row a second is appended to it. Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/playout.h"
#include "kit/clock.h"

namespace tovra {

// One clock exchange: the round trip and what to add to the listener's audio clock to get the
// sender's, taken when the echo came back (listener's audio clock).
struct ClockSample {
  uint64_t rtt = 0;
  int64_t offset = 0;
  uint64_t at = 0;
  bool operator==(const ClockSample&) const = default;
};

// The sample of a TimeEcho{t, t_peer} received at `now`: rtt = now − t (0 when t is later), offset
// = t_peer − (t + now) / 2.
ClockSample clock_sample_from_echo(uint64_t t, uint64_t t_peer, uint64_t now);

// The clock samples of the last kClockWindowUs before the newest one. The offset comes from the
// sample with the smallest round trip of that window, the least queued exchange: over hours the
// two clocks drift apart, and a minimum over the whole session would keep an offset from long
// ago.
class ClockSamples {
 public:
  static constexpr uint64_t kClockWindowUs = 10'000'000;

  void add(ClockSample sample);
  // The smallest rtt of the window (the newest of equals); none before the first echo.
  std::optional<ClockSample> best() const;
  bool empty() const { return samples_.empty(); }
  size_t size() const { return samples_.size(); }

 private:
  std::deque<ClockSample> samples_;
};

// (median, p95) of the values: the element at n / 2 and at 95 × (n − 1) / 100 of the sorted list;
// NaN for both when the list is empty.
std::pair<double, double> median_p95(const std::vector<double>& values);

inline constexpr std::string_view kAudioCsvHeader =
    "t_s,atraso_ms,atraso_p95_ms,alvo_ms,variacao_ms,profundidade_ms,ida_e_volta_ms,saida_ms,"
    "recebidos,atrasados,ocultados,cortes,descartados,inseridos,recomecos\n";

class AudioStats {
 public:
  // Reads TOVRA_AUDIO_STATS (presence) and TOVRA_AUDIO_LOG (a file opened for appending, created
  // when missing, headed by kAudioCsvHeader); a file that cannot be opened means no CSV, quietly.
  // The clock is borrowed for the life of the statistics.
  static AudioStats create(std::string display_name, const Clock& clock);

  AudioStats(AudioStats&& other) noexcept;
  AudioStats& operator=(AudioStats&&) = delete;
  AudioStats(const AudioStats&) = delete;
  ~AudioStats();

  // One step, called in every receiving pass: does work only when a CSV row or a line is due and
  // the session has a clock sample; drains the report's played stamps then.
  void step(SharedPlayout& playout, SharedPlayoutReport& report, const ClockSamples& clock);

  bool has_csv() const { return csv_fd_ >= 0; }

 private:
  AudioStats(std::string display_name, const Clock& clock);

  std::string name_;
  const Clock* clock_;
  int csv_fd_ = -1;
  Clock::Steady::duration line_period_;
  Clock::Steady::time_point start_, last_line_, last_row_;
  std::vector<double> delays_;  // end-to-end delays (ms) since the last line
  PlayoutCounters at_last_line_;
};

}  // namespace tovra
