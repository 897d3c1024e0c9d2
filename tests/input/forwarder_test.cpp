#include <gtest/gtest.h>

#include "input/forwarder.h"

namespace tovra {
namespace {

using namespace input_event;

TEST(InputForwarder, MergesOnlyRunsOfMoves) {
  struct Case {
    const char* name;
    std::vector<InputEvent> queued;
    std::vector<InputEvent> handed;
  };
  const Case cases[] = {
      {"three moves become one",
       {Move{10, 10, 1, 1}, Move{11, 10, 1, 0}, Move{12, 11, 1, 1}},
       {Move{12, 11, 3, 2}}},
      {"move, button, move stay three",
       {Move{1, 1, 1, 1}, Button{0, true}, Move{2, 2, 1, 1}},
       {Move{1, 1, 1, 1}, Button{0, true}, Move{2, 2, 1, 1}}},
      {"a single event", {Key{4, true}}, {Key{4, true}}},
      {"enter, moves, leave keep their order",
       {Enter{0, 5}, Move{1, 5, 1, 0}, Move{2, 5, 1, 0}, Scroll{0, 120}, Move{3, 5, 1, 0}, Leave{}},
       {Enter{0, 5}, Move{2, 5, 2, 0}, Scroll{0, 120}, Move{3, 5, 1, 0}, Leave{}}},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = mpsc::channel<InputEvent>();
    for (const auto& event : c.queued) sender.send(event);
    { auto closing = std::move(sender); }
    std::vector<InputEvent> handed;
    // GCC 12 at -O2 sees the members of the event's other alternatives as read uninitialised
    // when the event is moved on; only the alternative held is ever read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    run_input_forwarder(receiver, [&](InputEvent event) { handed.push_back(std::move(event)); });
#pragma GCC diagnostic pop
    EXPECT_EQ(handed, c.handed) << c.name;
  }
}

}  // namespace
}  // namespace tovra
