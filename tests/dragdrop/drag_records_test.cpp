#include "dragdrop/drag_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Which DragPlaced answers move the originals: only the current drag's, once its set went out
// whole, from its peer, with its count.
TEST(DragRecords, PlacedAnswerMovesOnlyTheCurrentDeliveredDragWithItsCount) {
  const Paths two = {"/casa/a.txt", "/casa/b.txt"};
  struct Case {
    const char* what;
    bool delivered;
    std::string from;
    uint32_t count;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"the answer of this drag", true, "B", 2, true},
      {"before the set went out", false, "B", 2, false},
      {"from another peer", true, "C", 2, false},
      {"fewer placed than dragged", true, "B", 1, false},
      {"more placed than dragged", true, "B", 3, false},
  };
  for (const auto& c : cases) {
    DragRecords records;
    const uint64_t drag = records.begin_outgoing("B", two);
    if (c.delivered) records.outgoing_delivered(drag);
    auto taken = records.take_placed(c.from, c.count);
    EXPECT_EQ(taken.has_value(), c.moves) << c.what;
    if (taken) {
      EXPECT_EQ(*taken, two) << c.what;
    }
    // The record goes with the answer that moves; otherwise it waits for the real one.
    records.outgoing_delivered(drag);
    EXPECT_EQ(records.take_placed("B", 2).has_value(), !c.moves) << c.what;
  }
}

// A late answer of an earlier drag never stands for a later one, even with the same count.
TEST(DragRecords, LateAnswerOfAnEarlierDragMovesNothingOfTheLaterOne) {
  DragRecords records;
  const uint64_t first = records.begin_outgoing("B", {"/casa/1.txt"});
  records.outgoing_delivered(first);
  const uint64_t second = records.begin_outgoing("B", {"/casa/2.txt"});
  // The first drag's answer arrives while the second set is on its way.
  EXPECT_FALSE(records.take_placed("B", 1));
  // The first drag's delivery, reported late, does not mark the second.
  records.outgoing_delivered(first);
  EXPECT_FALSE(records.take_placed("B", 1));
  records.outgoing_delivered(second);
  EXPECT_EQ(records.take_placed("B", 1), (Paths{"/casa/2.txt"}));
  EXPECT_FALSE(records.take_placed("B", 1));
}

TEST(DragRecords, CancelForgetsOnlyThatPeersDrag) {
  DragRecords records;
  records.outgoing_delivered(records.begin_outgoing("B", {"/casa/a.txt"}));
  EXPECT_FALSE(records.forget_outgoing("C"));
  EXPECT_TRUE(records.forget_outgoing("B"));
  EXPECT_FALSE(records.forget_outgoing("B"));
  EXPECT_FALSE(records.take_placed("B", 1));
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
