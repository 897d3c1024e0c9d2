#include "desk/frame_assembler.h"

#include <gtest/gtest.h>

namespace tovra::desk {
namespace {

using std::chrono::milliseconds;
using Instant = FrameAssembler::Instant;

const Instant T0 = Instant() + std::chrono::hours(1);

// Fragment payloads are one byte each: the frame number times 10 plus the index, so that the
// order of the joined bytes shows.
struct Fixture {
  FrameAssembler assembler{milliseconds(120)};
  std::vector<uint8_t> payload_storage = std::vector<uint8_t>(256);

  std::vector<uint32_t> add(uint32_t frame, uint16_t index, uint16_t count, bool keyframe,
                            Instant at = T0) {
    uint8_t& byte = payload_storage[(frame * 10 + index) % 256];
    byte = static_cast<uint8_t>(frame * 10 + index);
    FrameFragment fragment{{frame, index, count, keyframe, 0, 0}, std::span(&byte, 1)};
    std::vector<AssembledFrame> out;
    assembler.add_fragment(fragment, at, out);
    return numbers(out);
  }
  std::vector<uint32_t> whole(uint32_t frame, bool keyframe, Instant at = T0) {
    return add(frame, 0, 1, keyframe, at);
  }
  std::vector<uint32_t> expire(Instant at) {
    std::vector<AssembledFrame> out;
    assembler.expire_frames(at, out);
    return numbers(out);
  }
  static std::vector<uint32_t> numbers(const std::vector<AssembledFrame>& frames) {
    std::vector<uint32_t> out;
    for (const auto& f : frames) out.push_back(f.frame);
    return out;
  }
};

using Frames = std::vector<uint32_t>;

TEST(FrameAssembler, NothingBeforeTheFirstKeyframeThenInOrder) {
  Fixture f;
  EXPECT_EQ(f.whole(0, false), Frames{});
  EXPECT_EQ(f.whole(1, false), Frames{});
  EXPECT_EQ(f.whole(2, true), (Frames{2}));
  EXPECT_EQ(f.whole(1, false), Frames{});  // already skipped: refused
  EXPECT_EQ(f.whole(3, false), (Frames{3}));
  EXPECT_EQ(f.assembler.pending(), 0u);
}

TEST(FrameAssembler, JoinsFragmentsInIndexOrder) {
  Fixture f;
  EXPECT_EQ(f.add(0, 0, 3, true), Frames{});
  EXPECT_EQ(f.add(0, 2, 3, true), Frames{});
  EXPECT_EQ(f.add(0, 0, 3, true), Frames{});  // second copy dropped
  FrameFragment middle{{0, 1, 3, true, 0, 0}, {}};
  uint8_t byte = 1;
  middle.payload = std::span(&byte, 1);
  std::vector<AssembledFrame> out;
  f.assembler.add_fragment(middle, T0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, (std::vector<uint8_t>{0, 1, 2}));
}

TEST(FrameAssembler, ShortFragmentsAnywhereAreClosedUp) {
  FrameAssembler assembler(milliseconds(120));
  std::vector<uint8_t> big(1150, 7);
  std::vector<uint8_t> small = {1, 2, 3};
  std::vector<AssembledFrame> out;
  assembler.add_fragment({{0, 1, 3, true, 0, 0}, small}, T0, out);
  assembler.add_fragment({{0, 0, 3, true, 0, 0}, big}, T0, out);
  assembler.add_fragment({{0, 2, 3, true, 0, 0}, big}, T0, out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].bytes.size(), 1150u + 3 + 1150);
  EXPECT_EQ(out[0].bytes[1150], 1);
  EXPECT_EQ(out[0].bytes[1152], 3);
  EXPECT_EQ(out[0].bytes[1153], 7);
}

TEST(FrameAssembler, RefusedFragments) {
  struct Case {
    const char* name;
    uint16_t index;
    uint16_t count;
  };
  const Case cases[] = {{"count 0", 0, 0}, {"count 4097", 0, 4097}, {"index equal to count", 2, 2}};
  for (const auto& c : cases) {
    Fixture f;
    f.add(0, c.index, c.count, true);
    EXPECT_EQ(f.assembler.pending(), 0u) << c.name;
  }
  Fixture f;
  f.add(0, 0, 4, true);
  f.add(0, 1, 5, true);  // count differs from the slot's
  f.add(0, 2, 4, true);
  f.add(0, 3, 4, true);
  EXPECT_EQ(f.add(0, 1, 4, true), (Frames{0}));

  // A payload longer than a fragment ever carries is refused.
  FrameAssembler assembler(milliseconds(120));
  std::vector<uint8_t> oversized(1151);
  std::vector<AssembledFrame> out;
  assembler.add_fragment({{0, 0, 1, true, 0, 0}, oversized}, T0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(assembler.pending(), 0u);
}

TEST(FrameAssembler, AGapIsWaitedForThenGivenUpForAKeyframe) {
  {
    Fixture f;  // 9 completes in time
    f.whole(8, true);
    EXPECT_EQ(f.whole(10, false, T0), Frames{});
    EXPECT_EQ(f.expire(T0 + milliseconds(120)), Frames{});
    EXPECT_EQ(f.whole(9, false, T0 + milliseconds(120)), (Frames{9, 10}));
  }
  {
    Fixture f;  // 9 does not: 10 is never handed on, the next keyframe is
    f.whole(8, true);
    f.whole(10, false, T0);
    EXPECT_EQ(f.expire(T0 + milliseconds(121)), Frames{});
    EXPECT_TRUE(f.assembler.resync());
    EXPECT_EQ(f.whole(9, false, T0 + milliseconds(122)), Frames{});
    EXPECT_EQ(f.whole(11, false, T0 + milliseconds(123)), Frames{});
    EXPECT_EQ(f.whole(12, true, T0 + milliseconds(124)), (Frames{12}));
    EXPECT_EQ(f.assembler.pending(), 0u);
  }
  {
    Fixture f;  // 10 itself is a keyframe: it comes out, 9 is discarded
    f.whole(8, true);
    f.whole(10, true, T0);
    EXPECT_EQ(f.expire(T0 + milliseconds(121)), (Frames{10}));
  }
  {
    Fixture f;  // while resyncing, frames that waited 480 ms are dropped
    f.whole(8, true);
    f.whole(10, false, T0);
    f.expire(T0 + milliseconds(121));
    EXPECT_EQ(f.assembler.pending(), 1u);
    f.expire(T0 + milliseconds(481));
    EXPECT_EQ(f.assembler.pending(), 0u);
  }
}

TEST(FrameAssembler, TheLowerOfTwoCompleteKeyframesComesFirst) {
  Fixture f;
  EXPECT_EQ(f.whole(1, true), (Frames{1}));
  EXPECT_EQ(f.whole(3, true), Frames{});  // 2 is missing
  EXPECT_EQ(f.whole(5, true), Frames{});
  EXPECT_EQ(f.expire(T0 + milliseconds(121)), (Frames{3}));
  EXPECT_EQ(f.whole(4, false, T0 + milliseconds(122)), (Frames{4, 5}));
}

}  // namespace
}  // namespace tovra::desk
