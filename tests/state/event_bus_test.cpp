/*
 * Checks the bus that carries events to the user interface, and the JSON text made from an event.
 * A subscriber holds a receiver of its own, and a publish reaches the receivers that exist at that
 * moment, so the tests subscribe first, publish next and drain last. Most use a local bus; the
 * last one goes through the bus shared by the process.
 */
#include "state/event_bus.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tovra {
namespace {

// Takes only what has already arrived and does not wait, so publishing threads must be joined
// before the call.
std::vector<UiEvent> drain(mpsc::Receiver<UiEvent>& receiver) {
  std::vector<UiEvent> events;
  while (auto event = receiver.try_recv()) events.push_back(std::move(*event));
  return events;
}

TEST(EventBus, JsonFormOfEveryKind) {
  struct Case {
    UiEvent event;
    const char* json;
  };
  // The text is compared whole, so the order of the keys counts, a quote inside a string must be
  // escaped, and count is a bare number. An event without data has the kind alone.
  const Case cases[] = {
      {ui_event::Log{"linha \"1\""}, R"({"kind":"log","text":"linha \"1\""})"},
      {ui_event::Changed{}, R"({"kind":"changed"})"},
      {ui_event::ClipReceived{"Mesa", "texto"},
       R"({"kind":"clipReceived","from":"Mesa","what":"texto"})"},
      {ui_event::FileReceived{"Mesa", "/home/a/Downloads/Vantiro/a.txt"},
       R"({"kind":"fileReceived","from":"Mesa","path":"/home/a/Downloads/Vantiro/a.txt"})"},
      {ui_event::ControlAway{"Mesa"}, R"({"kind":"controlAway","to":"Mesa"})"},
      {ui_event::ControlBack{}, R"({"kind":"controlBack"})"},
      {ui_event::ControlFrom{"Mesa"}, R"({"kind":"controlFrom","from":"Mesa"})"},
      {ui_event::ControlReturned{}, R"({"kind":"controlReturned"})"},
      {ui_event::DragIncoming{"Mesa", 3, "foto.png"},
       R"({"kind":"dragIncoming","from":"Mesa","count":3,"first":"foto.png"})"},
      {ui_event::DragIncomingEnd{}, R"({"kind":"dragIncomingEnd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_event_json(c.event), c.json);
}

TEST(EventBus, PublishWithoutSubscribersDoesNothing) {
  EventBus bus;
  bus.publish(ui_event::Changed{});
  // Events are not kept for later: a receiver made after the publish starts empty.
  auto late = bus.subscribe();
  EXPECT_TRUE(drain(late).empty());
}

TEST(EventBus, EverySubscriberGetsItsOwnCopyInOrder) {
  EventBus bus;
  auto first = bus.subscribe();
  auto second = bus.subscribe();
  bus.publish(ui_event::Log{"a"});
  bus.publish(ui_event::ControlAway{"Mesa"});
  bus.publish(ui_event::Changed{});
  const std::vector<UiEvent> expected{ui_event::Log{"a"}, ui_event::ControlAway{"Mesa"},
                                      ui_event::Changed{}};
  EXPECT_EQ(drain(first), expected);
  EXPECT_EQ(drain(second), expected);
}

TEST(EventBus, DroppedSubscriberIsRemovedAndLaterOnesStillReceive) {
  EventBus bus;
  auto kept = bus.subscribe();
  { auto dropped = bus.subscribe(); }
  // The second receiver is already destroyed here, so this publish meets a subscriber that is gone
  // and must still reach the one that is kept.
  bus.publish(ui_event::Log{"1"});
  auto later = bus.subscribe();
  bus.publish(ui_event::Log{"2"});
  EXPECT_EQ(drain(kept), (std::vector<UiEvent>{ui_event::Log{"1"}, ui_event::Log{"2"}}));
  EXPECT_EQ(drain(later), (std::vector<UiEvent>{ui_event::Log{"2"}}));
}

TEST(EventBus, EachPublishersEventsArriveInItsOrder) {
  EventBus bus;
  auto events = bus.subscribe();
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; bus outlives them
    // through the joins below.
    publishers.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        bus.publish(ui_event::DragIncoming{std::to_string(t), i, ""});
      }
    });
  }
  for (auto& p : publishers) p.join();
  std::map<std::string, uint64_t> next;
  size_t count = 0;
  for (const auto& event : drain(events)) {
    const auto& drag = std::get<ui_event::DragIncoming>(event);
    // Order is promised within one publisher, not between them, so each sender has its own
    // counter. The map starts it at 0, and the sender's events must then count 0, 1, 2 and on up
    // to 499.
    EXPECT_EQ(drag.count, next[drag.from]++);
    ++count;
  }
  // Four threads with 500 events each: a lost event at the end of a sequence would pass the order
  // check but not this one.
  EXPECT_EQ(count, 2000u);
}

TEST(EventBus, ProcessWideBus) {
  // Being new, this receiver holds nothing that earlier tests published on the shared bus.
  auto events = subscribe_events();
  publish_event(ui_event::FileReceived{"Mesa", "/tmp/a"});
  EXPECT_EQ(drain(events), (std::vector<UiEvent>{ui_event::FileReceived{"Mesa", "/tmp/a"}}));
}

}  // namespace
}  // namespace tovra
