#include "desk/frame_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tovra::desk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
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

TEST(FrameAssembler, AKeyframeIsArrivingWhileSomeOfItIsHere) {
  Fixture f;
  EXPECT_FALSE(f.assembler.keyframe_arriving());
  EXPECT_EQ(f.add(0, 0, 3, false), Frames{});
  EXPECT_FALSE(f.assembler.keyframe_arriving());  // a part of a frame that is no keyframe
  EXPECT_EQ(f.add(1, 1, 3, true), Frames{});
  EXPECT_TRUE(f.assembler.keyframe_arriving());
  EXPECT_EQ(f.add(1, 0, 3, true), Frames{});
  EXPECT_EQ(f.add(1, 2, 3, true), (Frames{1}));
  EXPECT_FALSE(f.assembler.keyframe_arriving());
  // One that never completes stops arriving when it is dropped.
  Fixture g;
  EXPECT_EQ(g.add(4, 0, 2, true), Frames{});
  EXPECT_TRUE(g.assembler.keyframe_arriving());
  g.expire(T0 + seconds(2));
  EXPECT_FALSE(g.assembler.keyframe_arriving());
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

namespace tovra::desk {
namespace {

// One fragment with `length` bytes of `fill`.
FrameFragment fragment_of(uint32_t frame, uint16_t index, uint16_t count, bool keyframe,
                          std::span<const uint8_t> payload) {
  return FrameFragment{{frame, index, count, keyframe, 0, 0}, payload};
}

TEST(FrameAssemblerBounds, AFloodOfClaimedFramesHoldsOnlyWhatArrived) {
  // One small datagram per new frame, each claiming 4096 fragments and never completed: what the
  // frames hold follows the bytes that came, and the number of frames waiting is capped.
  FrameAssembler assembler(milliseconds(120));
  const std::vector<uint8_t> tiny(1, 0xab);
  std::vector<AssembledFrame> out;
  size_t peak = 0;
  for (uint32_t n = 0; n < 10'000; ++n) {
    assembler.add_fragment(fragment_of(n, n % 4096, 4096, n % 2 == 0, tiny),
                           T0 + std::chrono::microseconds(n * 10), out);
    peak = std::max(peak, assembler.held_bytes());
    ASSERT_LE(assembler.pending(), FrameAssembler::PENDING_FRAMES_MAX);
  }
  EXPECT_TRUE(out.empty());
  // A frame's index table (512 bytes at most), its one piece and byte, for 128 frames.
  EXPECT_LE(peak, 96u * 1024) << "peak " << peak;
  std::printf("flood of 10000 claimed frames: peak %zu bytes held, %zu frames pending\n", peak,
              assembler.pending());
  EXPECT_EQ(assembler.capped_frames(), 10'000u - FrameAssembler::PENDING_FRAMES_MAX);

  // The stream goes on: a whole keyframe still comes out, and the old claims go with it.
  const std::vector<uint8_t> full(FRAGMENT_PAYLOAD_MAX, 1);
  const Instant later = T0 + milliseconds(200);
  for (uint16_t i = 0; i < 3; ++i) {
    assembler.add_fragment(fragment_of(20'000, i, 3, true, full), later, out);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame, 20'000u);
  EXPECT_EQ(out[0].bytes.size(), 3 * FRAGMENT_PAYLOAD_MAX);
  EXPECT_EQ(assembler.pending(), 0u);
  EXPECT_EQ(assembler.held_bytes(), 0u);
}

TEST(FrameAssemblerBounds, BigFramesLeftIncompleteStayWithinTheByteCap) {
  // Frames of the largest size, each one fragment short: the oldest ones make way, in-order
  // delivery gives way to a keyframe, and the bytes held never pass the cap.
  FrameAssembler assembler(milliseconds(120));
  const std::vector<uint8_t> full(FRAGMENT_PAYLOAD_MAX, 2);
  std::vector<AssembledFrame> out;
  assembler.add_fragment(fragment_of(0, 0, 1, true, full), T0, out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(assembler.resync());
  size_t peak = 0;
  for (uint32_t frame = 1; frame <= 8; ++frame) {
    for (uint16_t i = 1; i < FRAGMENTS_PER_FRAME_MAX; ++i) {
      assembler.add_fragment(fragment_of(frame, i, FRAGMENTS_PER_FRAME_MAX, false, full),
                             T0 + milliseconds(frame), out);
      peak = std::max(peak, assembler.held_bytes());
    }
  }
  EXPECT_LE(peak, FrameAssembler::PENDING_BYTES_MAX);
  EXPECT_GT(assembler.capped_frames(), 0u);
  EXPECT_TRUE(assembler.resync());
  EXPECT_EQ(out.size(), 1u);
  std::printf("8 incomplete frames of %zu bytes: peak %zu bytes held\n",
              FRAGMENTS_PER_FRAME_MAX * FRAGMENT_PAYLOAD_MAX, peak);
}

TEST(FrameAssemblerBounds, FragmentsInAnyOrderJoinInIndexOrder) {
  // Fragments of varied lengths, arriving in order, reversed and interleaved: the same frame.
  constexpr uint16_t kCount = 40;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> whole;
  for (uint16_t i = 0; i < kCount; ++i) {
    payloads.emplace_back((i * 37) % FRAGMENT_PAYLOAD_MAX + 1, static_cast<uint8_t>(i));
    whole.insert(whole.end(), payloads.back().begin(), payloads.back().end());
  }
  std::vector<uint16_t> forward(kCount), backward(kCount), interleaved;
  for (uint16_t i = 0; i < kCount; ++i) forward[i] = backward[kCount - 1 - i] = i;
  for (uint16_t i = 0; i < kCount; i += 2) interleaved.push_back(i);
  for (uint16_t i = 1; i < kCount; i += 2) interleaved.push_back(i);
  for (const auto& order : {forward, backward, interleaved}) {
    FrameAssembler assembler(milliseconds(120));
    std::vector<AssembledFrame> out;
    size_t peak = 0;
    for (uint16_t i : order) {
      assembler.add_fragment(fragment_of(0, i, kCount, true, payloads[i]), T0, out);
      peak = std::max(peak, assembler.held_bytes());
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, whole);
    // Grown by doubling: never more than twice what came, plus the tables.
    EXPECT_LE(peak, 2 * whole.size() + 2 * kCount * 8 + 64);
    EXPECT_EQ(assembler.held_bytes(), 0u);
  }
}

}  // namespace
}  // namespace tovra::desk
