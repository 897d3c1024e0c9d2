#include "desk/sequence_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "desk/stream_packet.h"

namespace tovra::desk {
namespace {

using std::chrono::milliseconds;
using Instant = SequenceBook::Instant;

const Instant T0 = Instant() + std::chrono::hours(1);

std::vector<uint64_t> nacks_at(SequenceBook& book, Instant now) {
  std::vector<uint64_t> out;
  book.take_nacks(now, out);
  return out;
}

TEST(SequenceBook, ArrivalsAndCounts) {
  struct Step {
    uint64_t counter;
    Arrival result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    SequenceBook::Counts counts;
    size_t missing;
  };
  const std::vector<Case> cases = {
      {"gap of two", {{5, Arrival::New}, {6, Arrival::New}, {9, Arrival::New}}, {5, 2, 0}, 2},
      {"gap filled, then a copy",
       {{5, Arrival::New},
        {6, Arrival::New},
        {9, Arrival::New},
        {7, Arrival::Filled},
        {7, Arrival::Duplicate}},
       {5, 2, 0},
       1},
      {"lower than the first counter", {{10, Arrival::New}, {4, Arrival::Duplicate}}, {1, 0, 0}, 0},
      {"gap of exactly 1000 makes entries",
       {{0, Arrival::New}, {1001, Arrival::New}},
       {1002, 1000, 0},
       1000},
      {"gap of 1001 is lost at once",
       {{0, Arrival::New}, {1002, Arrival::New}},
       {1003, 1001, 1001},
       0},
  };
  for (const auto& c : cases) {
    SequenceBook book;
    for (const auto& step : c.steps) {
      EXPECT_EQ(book.note_datagram(step.counter, T0), step.result)
          << c.name << " at " << step.counter;
    }
    const auto counts = book.take_counts();
    EXPECT_EQ(counts.expected, c.counts.expected) << c.name;
    EXPECT_EQ(counts.missed, c.counts.missed) << c.name;
    EXPECT_EQ(counts.lost, c.counts.lost) << c.name;
    EXPECT_EQ(book.missing_count(), c.missing) << c.name;
    const auto again = book.take_counts();
    EXPECT_EQ(again.expected + again.missed + again.lost, 0u) << c.name;
  }
}

TEST(SequenceBook, NackRhythmAndGivingUp) {
  SequenceBook book;
  book.note_datagram(0, T0);
  book.note_datagram(2, T0);  // 1 is missing from T0
  struct Turn {
    int at_ms;
    bool listed;
  };
  // Listed at 3 ms, then 30 ms after each listing, five times at most; given up after 200 ms.
  const Turn turns[] = {{2, false},   {3, true},    {20, false},  {33, true},
                        {62, false},  {63, true},   {93, true},   {123, true},
                        {160, false}, {199, false}, {200, false}, {201, false}};
  for (const auto& turn : turns) {
    auto listed = nacks_at(book, T0 + milliseconds(turn.at_ms));
    EXPECT_EQ(!listed.empty(), turn.listed) << turn.at_ms << " ms";
    if (turn.listed) {
      EXPECT_EQ(listed, std::vector<uint64_t>{1}) << turn.at_ms << " ms";
    }
  }
  EXPECT_EQ(book.missing_count(), 0u);
  EXPECT_EQ(book.take_counts().lost, 1u);
  // It arrives after all: too late, it is a duplicate.
  EXPECT_EQ(book.note_datagram(1, T0 + milliseconds(250)), Arrival::Duplicate);
}

TEST(SequenceBook, ANackListsAtMost140AndTheRestWaitTheirTurn) {
  SequenceBook book;
  book.note_datagram(0, T0);
  book.note_datagram(301, T0);  // 300 missing
  auto first = nacks_at(book, T0 + milliseconds(5));
  ASSERT_EQ(first.size(), 140u);
  EXPECT_EQ(first.front(), 1u);
  EXPECT_EQ(first.back(), 140u);
  auto second = nacks_at(book, T0 + milliseconds(6));
  ASSERT_EQ(second.size(), 140u);
  EXPECT_EQ(second.front(), 141u);
  auto third = nacks_at(book, T0 + milliseconds(7));
  ASSERT_EQ(third.size(), 20u);
  EXPECT_EQ(third.back(), 300u);
}

TEST(SequenceBook, EveryMissingCounterKeepsItsRhythmAmongOthers) {
  // Three gaps seen at different instants, one of them filled in part: with a turn every
  // millisecond each counter still missing is listed five times, the first at least 3 ms after
  // its gap, then at least 30 ms apart, in ascending Nacks of at most 140; then given up.
  SequenceBook book;
  book.note_datagram(0, T0);
  book.note_datagram(201, T0);                     // 1..200
  book.note_datagram(352, T0 + milliseconds(10));  // 202..351
  book.note_datagram(403, T0 + milliseconds(50));  // 353..402
  std::map<uint64_t, std::vector<int>> listed;     // counter -> the turns that listed it
  const std::map<uint64_t, int> gap_seen = {{1, 0}, {202, 10}, {353, 50}};
  for (int ms = 0; ms <= 260; ++ms) {
    if (ms == 40) {
      for (uint64_t c = 250; c < 300; ++c) {
        EXPECT_EQ(book.note_datagram(c, T0 + milliseconds(ms)), Arrival::Filled);
      }
    }
    auto nacks = nacks_at(book, T0 + milliseconds(ms));
    EXPECT_LE(nacks.size(), NACK_COUNTERS_MAX);
    EXPECT_TRUE(std::is_sorted(nacks.begin(), nacks.end()));
    for (uint64_t c : nacks) listed[c].push_back(ms);
  }
  EXPECT_EQ(book.missing_count(), 0u);
  const auto counts = book.take_counts();
  EXPECT_EQ(counts.missed, 400u);
  EXPECT_EQ(counts.lost, 350u);
  for (uint64_t c = 1; c <= 402; ++c) {
    if (c == 201 || c == 352) continue;
    const auto& turns = listed[c];
    if (c >= 250 && c < 300) {
      for (int ms : turns) EXPECT_LT(ms, 40) << c;
      continue;
    }
    ASSERT_EQ(turns.size(), 5u) << c;
    const int seen = std::prev(gap_seen.upper_bound(c))->second;
    EXPECT_GE(turns[0], seen + 3) << c;
    for (size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], 30) << c;
  }
}

TEST(SequenceBook, AHostSkippingCountersCannotGrowTheBookWithoutLimit) {
  // Every datagram 1000 counters past the last, about 3400 a second: the book keeps at most
  // MISSING_MAX counters, giving up the oldest, and every counter is accounted for.
  SequenceBook book;
  uint64_t counter = 0;
  uint64_t lost = 0, missed = 0, expected = 0;
  size_t most = 0;
  // 1000 datagrams: 300 ms, longer than an entry lives.
  for (int n = 0; n < 1000; ++n) {
    const Instant now = T0 + std::chrono::microseconds(n * 300);
    EXPECT_EQ(book.note_datagram(counter, now), Arrival::New);
    counter += SequenceBook::GAP_ENTRIES_MAX + 1;
    auto nacks = nacks_at(book, now);
    EXPECT_LE(nacks.size(), NACK_COUNTERS_MAX);
    most = std::max(most, book.missing_count());
    const auto counts = book.take_counts();
    lost += counts.lost;
    missed += counts.missed;
    expected += counts.expected;
  }
  EXPECT_EQ(most, SequenceBook::MISSING_MAX);
  nacks_at(book, T0 + std::chrono::seconds(10));
  lost += book.take_counts().lost;
  EXPECT_EQ(book.missing_count(), 0u);
  EXPECT_EQ(missed, 999u * 1000);
  EXPECT_EQ(lost, missed);
  EXPECT_EQ(expected, 999u * 1001 + 1);
}

TEST(SequenceBook, PastTheLimitTheOldestCountersAreGivenUp) {
  SequenceBook book;
  book.note_datagram(0, T0);
  for (uint64_t c = 1001; c <= 5005; c += 1001) book.note_datagram(c, T0);  // 5000 missing
  EXPECT_EQ(book.missing_count(), SequenceBook::MISSING_MAX);
  const uint64_t dropped = 5000 - SequenceBook::MISSING_MAX;
  EXPECT_EQ(book.take_counts().lost, dropped);
  EXPECT_EQ(book.note_datagram(1, T0), Arrival::Duplicate);
  // The oldest 5000 - MISSING_MAX counters went (the gaps' received ends do not count).
  const uint64_t first_kept = dropped + dropped / 1000 + 1;
  EXPECT_EQ(book.note_datagram(first_kept - 1, T0), Arrival::Duplicate);
  EXPECT_EQ(book.note_datagram(first_kept, T0), Arrival::Filled);
  auto nacks = nacks_at(book, T0 + milliseconds(3));
  ASSERT_EQ(nacks.size(), NACK_COUNTERS_MAX);
  EXPECT_EQ(nacks.front(), first_kept + 1);
}

}  // namespace
}  // namespace tovra::desk
