#include "dragdrop/drag_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

using Paths = std::vector<std::filesystem::path>;

using Instant = DragRecords::Instant;
using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1000s;

// Which DragPlaced answers move the originals: only the current drag's, from its peer, with its
// count; read before the set's delivery is known, the answer is noted and the delivery moves them.
TEST(DragRecords, PlacedAnswerMovesOnlyTheCurrentDragWithItsCount) {
  const Paths two = {"/casa/a.txt", "/casa/b.txt"};
  enum class Outcome { moves, noted, nothing };
  struct Case {
    const char* what;
    bool delivered;
    std::string from;
    uint32_t count;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"the answer of this drag", true, "B", 2, Outcome::moves},
      {"before the sender saw the delivery", false, "B", 2, Outcome::noted},
      {"from another peer", true, "C", 2, Outcome::nothing},
      {"fewer placed than dragged", true, "B", 1, Outcome::nothing},
      {"more placed than dragged", true, "B", 3, Outcome::nothing},
      {"another count before the delivery", false, "B", 3, Outcome::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DragRecords records;
    const uint64_t drag = records.begin_outgoing("B", two);
    if (c.delivered) {
      EXPECT_FALSE(records.outgoing_delivered(drag, kT0));
    }
    auto placed = records.take_placed(c.from, c.count, kT0 + 1s);
    EXPECT_EQ(placed.originals.has_value(), c.outcome == Outcome::moves);
    EXPECT_EQ(placed.noted, c.outcome == Outcome::noted);
    if (placed.originals) {
      EXPECT_EQ(*placed.originals, two);
    }
    // A noted answer moves them with the delivery, once.
    auto at_delivery = records.outgoing_delivered(drag, kT0 + 2s);
    EXPECT_EQ(at_delivery.has_value(), c.outcome == Outcome::noted);
    if (at_delivery) {
      EXPECT_EQ(*at_delivery, two);
    }
    // The record goes with the answer that moves; otherwise it waits for the real one.
    EXPECT_EQ(records.take_placed("B", 2, kT0 + 3s).originals.has_value(),
              c.outcome == Outcome::nothing);
  }
}

// The record lives for a minute after the delivery: a later answer (late or forged) moves nothing
// and the record goes; a set that did not arrive takes its noted answer with it.
TEST(DragRecords, PlacedAnswerExpiresAMinuteAfterTheDelivery) {
  for (auto after : {59s, 60s, 3600s}) {
    SCOPED_TRACE(after.count());
    DragRecords records;
    const uint64_t drag = records.begin_outgoing("B", {"/casa/a.txt"});
    EXPECT_FALSE(records.outgoing_delivered(drag, kT0));
    const bool moves = after < kPlacedWindow;
    EXPECT_EQ(records.take_placed("B", 1, kT0 + after).originals.has_value(), moves);
    EXPECT_FALSE(records.take_placed("B", 1, kT0).originals);
    EXPECT_FALSE(records.forget_outgoing("B"));
  }
  DragRecords records;
  const uint64_t drag = records.begin_outgoing("B", {"/casa/a.txt"});
  EXPECT_TRUE(records.take_placed("B", 1, kT0).noted);
  EXPECT_FALSE(records.take_placed("B", 1, kT0).noted);  // noted once
  EXPECT_TRUE(records.outgoing_failed(drag));
  EXPECT_FALSE(records.outgoing_delivered(drag, kT0));
  EXPECT_FALSE(records.take_placed("B", 1, kT0).originals);
}

// A late answer of an earlier drag never stands for a later one, even with the same count.
TEST(DragRecords, LateAnswerOfAnEarlierDragMovesNothingOfTheLaterOne) {
  DragRecords records;
  const uint64_t first = records.begin_outgoing("B", {"/casa/1.txt"});
  EXPECT_FALSE(records.outgoing_delivered(first, kT0));
  const uint64_t second = records.begin_outgoing("B", {"/casa/2.txt"});
  // The first drag's delivery, reported late, does not mark the second.
  EXPECT_FALSE(records.outgoing_delivered(first, kT0));
  EXPECT_FALSE(records.outgoing_failed(first));
  EXPECT_FALSE(records.outgoing_delivered(second, kT0));
  EXPECT_EQ(records.take_placed("B", 1, kT0).originals, (Paths{"/casa/2.txt"}));
  EXPECT_FALSE(records.take_placed("B", 1, kT0).originals);
}

TEST(DragRecords, CancelForgetsOnlyThatPeersDrag) {
  DragRecords records;
  (void)records.outgoing_delivered(records.begin_outgoing("B", {"/casa/a.txt"}), kT0);
  EXPECT_FALSE(records.forget_outgoing("C"));
  EXPECT_TRUE(records.forget_outgoing("B"));
  EXPECT_FALSE(records.forget_outgoing("B"));
  EXPECT_FALSE(records.take_placed("B", 1, kT0).originals);
}

// The receiving side answers a placed set only while its drag is the newest from that peer.
TEST(DragRecords, IncomingDragIsAnsweredOnlyWhileItIsTheNewest) {
  DragRecords records;
  const uint64_t first = records.begin_incoming("A");
  EXPECT_TRUE(records.incoming_current("A", first));
  EXPECT_FALSE(records.incoming_current("C", first));
  const uint64_t second = records.begin_incoming("A");
  EXPECT_FALSE(records.incoming_current("A", first));
  EXPECT_TRUE(records.incoming_current("A", second));
  EXPECT_EQ(records.incoming_of("A"), second);
  records.begin_incoming("C");
  EXPECT_FALSE(records.incoming_current("A", second));
  EXPECT_EQ(records.incoming_of("A"), std::nullopt);
}

}  // namespace
}  // namespace tovra
