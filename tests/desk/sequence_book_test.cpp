#include "desk/sequence_book.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovra::desk
