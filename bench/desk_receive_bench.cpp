// The desk viewer's receive structures against a host that holds the session key and misbehaves,
// each figure printed, none asserted:
//   - peak memory while the host sends one 51-byte datagram per new frame, each claiming 4096
//     fragments (10,000 datagrams, 10 us apart, so that none expires): the frame assembler's own
//     count of the bytes its pending frames hold, and the growth of the process's peak resident
//     size over the flood;
//   - while the host skips 1000 counters per datagram at about 3,400 datagrams a second, against
//     the same stream with one datagram in a hundred lost: the time of the receive turn's Nack
//     list (take_nacks), mean, 99th percentile and slowest; the time of booking one datagram
//     (note_datagram, which makes the gap's entries), mean; and the most counters the book held.
// Simulated arrival instants; the time measured is the processor's. Usage: desk_receive_bench
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "desk/frame_assembler.h"
#include "desk/sequence_book.h"

namespace tovra::desk {
namespace {

using SteadyClock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void claimed_frames_flood() {
  constexpr uint32_t kDatagrams = 10'000;
  FrameAssembler assembler(std::chrono::milliseconds(120));
  const std::vector<uint8_t> payload(1, 0xab);  // 8 + 26 + 1 + 16 = 51 bytes on the wire
  std::vector<AssembledFrame> out;
  const auto start = SteadyClock::time_point() + std::chrono::hours(1);
  const long rss_before = peak_rss_kib();
  size_t peak_held = 0, peak_pending = 0;
  for (uint32_t n = 0; n < kDatagrams; ++n) {
    const auto now = start + std::chrono::microseconds(10 * n);
    FrameFragment fragment{{n, 0, 4096, true, 0, 0}, payload};
    assembler.add_fragment(fragment, now, out);
    assembler.expire_frames(now, out);
    peak_held = std::max(peak_held, assembler.held_bytes());
    peak_pending = std::max(peak_pending, assembler.pending());
  }
  const long rss_growth = peak_rss_kib() - rss_before;
  fmt::print(
      "claimed-frame flood, {} datagrams of 51 bytes claiming 4096 fragments each: peak {} bytes "
      "held by the assembler in {} pending frames; peak resident size grew {} KiB\n",
      kDatagrams, peak_held, peak_pending, rss_growth);
}

struct TurnTimes {
  double mean_us = 0, p99_us = 0, max_us = 0;
  double note_mean_us = 0;
  size_t most_missing = 0;
};

// One datagram every ~294 us (3,400 a second) for three seconds; `step` is the counter distance
// between datagrams that arrive, `lose_every` (if not 0) drops every n-th counter instead.
TurnTimes book_turns(uint64_t step, uint64_t lose_every) {
  constexpr int kDatagrams = 10'200;
  SequenceBook book;
  std::vector<uint64_t> nacks;
  std::vector<double> times;
  times.reserve(kDatagrams);
  double note_sum = 0;
  TurnTimes result;
  uint64_t counter = 0;
  const auto start = SequenceBook::Instant() + std::chrono::hours(1);
  for (int n = 0; n < kDatagrams; ++n) {
    const auto now = start + std::chrono::microseconds(n * 294);
    if (lose_every != 0 && counter % lose_every == lose_every - 1) counter += 1;
    const auto begin = SteadyClock::now();
    book.note_datagram(counter, now);
    const auto noted = SteadyClock::now();
    book.take_nacks(now, nacks);
    const auto end = SteadyClock::now();
    note_sum += std::chrono::duration<double, std::micro>(noted - begin).count();
    times.push_back(std::chrono::duration<double, std::micro>(end - noted).count());
    (void)book.take_counts();
    result.most_missing = std::max(result.most_missing, book.missing_count());
    counter += step;
  }
  double sum = 0;
  for (double t : times) sum += t;
  result.mean_us = sum / static_cast<double>(times.size());
  result.note_mean_us = note_sum / static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  result.p99_us = times[times.size() * 99 / 100];
  result.max_us = times.back();
  return result;
}

void skipped_counters() {
  const TurnTimes skipping = book_turns(SequenceBook::GAP_ENTRIES_MAX + 1, 0);
  const TurnTimes ordinary = book_turns(1, 100);
  auto line = [](const char* what, const TurnTimes& t) {
    fmt::print(
        "{}: Nack list per turn mean {:.2f} us, 99th percentile {:.2f} us, slowest {:.2f} "
        "us; booking a datagram mean {:.2f} us; at most {} counters held\n",
        what, t.mean_us, t.p99_us, t.max_us, t.note_mean_us, t.most_missing);
  };
  line("host skipping 1000 counters per datagram, 3400 datagrams/s", skipping);
  line("the same stream with 1 datagram in 100 lost", ordinary);
}

}  // namespace
}  // namespace tovra::desk

int main() {
  tovra::desk::claimed_frames_flood();
  tovra::desk::skipped_counters();
  return 0;
}
