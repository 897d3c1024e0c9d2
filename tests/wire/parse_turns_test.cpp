#include "wire/parse_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tovra {
namespace {

TEST(ParseTurns, APeerWaitsForItsOwnTurnsOnlyAndGetsOneWhenGivenBack) {
  ParseTurns turns(2);
  std::optional<ParseTurns::Turn> first(turns.take("a"));
  std::optional<ParseTurns::Turn> second(turns.take("a"));
  EXPECT_EQ(turns.held("a"), 2u);

  // Another peer is not held up by the first one's turns.
  {
    auto other = turns.take("b");
    EXPECT_EQ(turns.held("b"), 1u);
  }
  EXPECT_EQ(turns.held("b"), 0u);

  std::atomic<bool> third_taken{false};
  std::thread third([&] {
    auto turn = turns.take("a");
    third_taken = true;
  });
  // While both turns are held the third read cannot start.
  EXPECT_FALSE(third_taken.load());
  EXPECT_EQ(turns.held("a"), 2u);
  first.reset();
  third.join();
  EXPECT_TRUE(third_taken.load());
  second.reset();
  EXPECT_EQ(turns.held("a"), 0u);
}

}  // namespace
}  // namespace tovra
