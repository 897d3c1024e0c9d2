/*
 * Turns clock exchanges and played stamps into end-to-end delay figures. Echoes become
 * ClockSamples, and step() uses the one with the smallest round trip to move each play time onto
 * the sender's clock before subtracting the capture time. The resulting delays feed two outputs
 * with different spans: a CSV row covers just the batch drained in that step, while the log line
 * covers everything gathered since the previous line. Until a clock sample exists, step() drains
 * nothing and writes nothing.
 */
#include "audio/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kit/env.h"
#include "state/log.h"

namespace tovra {

namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One decimal; NaN spelt so.
std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.1f}", value);
}

// Whole milliseconds, rounded half away from zero; NaN spelt so.
std::string whole(double value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.0f}", std::round(value));
}

// Stops at 0 when a counter went backwards, where plain unsigned subtraction would wrap to a huge
// number: 7 after 10 gives 0.
uint64_t increase(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed row is skipped; the file stays in use
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ClockSample clock_sample_from_echo(uint64_t t, uint64_t t_peer, uint64_t now) {
  // (t + now) / 2 without overflowing: t is echoed by the peer.
  const uint64_t middle = t / 2 + now / 2 + (t % 2 + now % 2) / 2;
  // With t = 1000, now = 1200 and t_peer = 5600 the middle is 1100, so rtt is 200 and offset 4500.
  // When the peer's clock is behind, the unsigned difference wraps and the cast turns it into the
  // negative offset: t_peer = 100 gives -1000.
  return ClockSample{
      .rtt = now > t ? now - t : 0, .offset = static_cast<int64_t>(t_peer - middle), .at = now};
}

void ClockSamples::add(ClockSample sample) {
  samples_.push_back(sample);
  const uint64_t newest = sample.at;
  // The first comparison guards the unsigned subtraction when `newest` is earlier than the front.
  // It also ends the loop at the sample just added, so the deque is never emptied here. A sample
  // exactly kClockWindowUs old stays.
  while (!samples_.empty() && newest > samples_.front().at &&
         newest - samples_.front().at > kClockWindowUs) {
    samples_.pop_front();
  }
}

std::optional<ClockSample> ClockSamples::best() const {
  std::optional<ClockSample> best;
  for (const ClockSample& s : samples_) {
    if (!best || s.rtt <= best->rtt) best = s;
  }
  return best;
}

std::pair<double, double> median_p95(const std::vector<double>& values) {
  if (values.empty()) return {kNaN, kNaN};
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Both are real elements, with no interpolation. For 20 values the median is sorted[10] and the
  // p95 is sorted[18], since 95 * 19 / 100 truncates to 18.
  return {sorted[n / 2], sorted[95 * (n - 1) / 100]};
}

AudioStats::AudioStats(std::string display_name, const Clock& clock)
    : name_(std::move(display_name)),
      clock_(&clock),
      line_period_(env_present("TOVRA_AUDIO_STATS") ? Clock::Steady::duration(2s)
                                                    : Clock::Steady::duration(30s)),
      start_(clock.now()),
      last_line_(start_),
      last_row_(start_) {}

AudioStats AudioStats::create(std::string display_name, const Clock& clock) {
  AudioStats stats(std::move(display_name), clock);
  if (auto path = env_text("TOVRA_AUDIO_LOG")) {
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
      stats.csv_fd_ = fd;
      // Written at every creation, so a file shared by several sessions gets a header row before
      // each session's rows.
      write_all(fd, kAudioCsvHeader);
    }
  }
  return stats;
}

// The descriptor changes owner: the source is left with -1, so its destructor does not close the
// file this object goes on writing to.
AudioStats::AudioStats(AudioStats&& other) noexcept
    : name_(std::move(other.name_)),
      clock_(other.clock_),
      csv_fd_(std::exchange(other.csv_fd_, -1)),
      line_period_(other.line_period_),
      start_(other.start_),
      last_line_(other.last_line_),
      last_row_(other.last_row_),
      delays_(std::move(other.delays_)),
      at_last_line_(other.at_last_line_) {}

AudioStats::~AudioStats() {
  if (csv_fd_ >= 0) ::close(csv_fd_);
}

void AudioStats::step(SharedPlayout& playout, SharedPlayoutReport& report,
                      const ClockSamples& clock) {
  const auto now = clock_->now();
  const bool row_due = csv_fd_ >= 0 && now - last_row_ >= 1s;
  const bool line_due = now - last_line_ >= line_period_;
  if (!row_due && !line_due) return;
  const std::optional<ClockSample> best = clock.best();
  // Leaves last_row_ and last_line_ as they were, so whatever is due goes out in the first step
  // that has a sample.
  if (!best) return;

  std::vector<PlayedStamp> played;
  uint64_t output_delay = 0;
  report.with_lock([&](PlayoutReport& r) {
    // Swapping with an empty vector empties the report and keeps the lock short; the arithmetic
    // runs after it is released.
    played.swap(r.played);
    output_delay = r.output_delay_us;
  });
  std::vector<double> batch;
  batch.reserve(played.size());
  for (const PlayedStamp& p : played) {
    // Each term becomes a double first, so a negative result cannot wrap. In microseconds, offset
    // 5000000 + play time 1040000 - ts 6000000 = 40000, which is 40 ms.
    batch.push_back((static_cast<double>(best->offset) + static_cast<double>(p.play_time_us) -
                     static_cast<double>(p.ts)) /
                    1000.0);
  }
  // Needed in row-only steps too: these stamps are already gone from the report, and the next log
  // line must still count them.
  delays_.insert(delays_.end(), batch.begin(), batch.end());

  PlayoutCounters counters;
  float target = 0, jitter = 0, depth = 0;
  playout.with_lock([&](Playout& p) {
    counters = p.counters();
    target = p.target();
    jitter = p.jitter_p995();
    depth = p.depth();
  });
  const double rtt_ms = static_cast<double>(best->rtt) / 1000.0;
  const double output_ms = static_cast<double>(output_delay) / 1000.0;

  if (row_due) {
    // The next row is due one second after this step, not on a fixed grid, so a late step does not
    // cause a burst of rows. Counters in the row are session totals; the log line shows increases.
    last_row_ = now;
    auto [median, p95] = median_p95(batch);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string row = fmt::format(
        "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", one_decimal(seconds), one_decimal(median),
        one_decimal(p95), one_decimal(target), one_decimal(jitter), one_decimal(depth),
        one_decimal(rtt_ms), one_decimal(output_ms), counters.received, counters.late,
        counters.concealed, counters.cuts, counters.dropped, counters.inserted, counters.resets);
    write_all(csv_fd_, row);
  }
  if (line_due) {
    last_line_ = now;
    auto [median, p95] = median_p95(delays_);
    delays_.clear();
    const PlayoutCounters before = at_last_line_;
    at_last_line_ = counters;
    status_line(fmt::format(
        "som de {}: atraso {} ms (p95 {}), buffer {} ms, ida e volta {} ms, saída {} ms; {} "
        "quadro(s) ocultado(s) em {} corte(s), {} atrasado(s), {} descartado(s)",
        name_, whole(median), whole(p95), whole(target), one_decimal(rtt_ms), whole(output_ms),
        increase(counters.concealed, before.concealed), increase(counters.cuts, before.cuts),
        increase(counters.late, before.late), increase(counters.dropped, before.dropped)));
  }
}

}  // namespace tovra
