// What the desk window sends to the host as its focus comes and goes: each case feeds window
// events to the gate and lists every message that went out, in order.
#include "desk/desk_input_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::desk {
namespace {

using namespace gate_event;
namespace ev = input_event;

// Joins the messages into one text, so a single comparison covers their content, number and order,
// and a failure prints both lists in readable form.
std::string texts(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& event : events) out += input_event_debug_text(event) + "; ";
  return out;
}

// The expected list is complete: a message too many fails the case just as a missing one does.
struct GateCase {
  const char* name;
  std::vector<GateEvent> in;
  std::vector<InputEvent> out;
};

// Keys need only the focus, while wheel events also need the pointer to have entered. That is why
// a key goes out with no Enter before it, and a focus loss after it sends no Leave. A release at a
// new place sends the Move first: from 5,6 to 7,6 gives a step of 2,0, then the button. Losing the
// focus with a key held sends only Leave, with no release of its own, and the late release after
// the focus returns is dropped.
TEST(DeskInputGate, WhatReachesTheHost) {
  const std::vector<GateCase> cases = {
      {"nothing flows without focus",
       {Pointer{1, 2}, Press{0, false, 1, 2}, Wheel{0, 120}, KeyChange{4, true},
        KeyChange{4, false}},
       {}},
      {"focus, then the pointer enters and moves",
       {FocusGained{}, Pointer{10, 20}, Pointer{13, 24}},
       {ev::Enter{10, 20}, ev::Move{13, 24, 3, 4}}},
      {"a press takes the focus, enters and presses",
       {Press{0, true, 5, 6}, Press{0, false, 7, 6}},
       {ev::Enter{5, 6}, ev::Button{0, true}, ev::Move{7, 6, 2, 0}, ev::Button{0, false}}},
      {"a release without focus takes nothing", {Press{1, false, 5, 6}, Pointer{5, 6}}, {}},
      {"focus loss after input started sends one Leave, a second loss nothing",
       {FocusGained{}, Pointer{1, 1}, FocusLost{}, FocusLost{}},
       {ev::Enter{1, 1}, ev::Leave{}}},
      {"focus loss before any pointer event sends nothing",
       {FocusGained{}, KeyChange{4, true}, FocusLost{}},
       {ev::Key{4, true}}},
      {"the pointer after focus returns enters again",
       {FocusGained{}, Pointer{1, 1}, FocusLost{}, Pointer{2, 2}, FocusGained{}, Pointer{3, 3}},
       {ev::Enter{1, 1}, ev::Leave{}, ev::Enter{3, 3}}},
      {"wheel before the first move inside a focused window is dropped",
       {FocusGained{}, Wheel{0, 120}, Pointer{4, 4}, Wheel{-120, 0}},
       {ev::Enter{4, 4}, ev::Scroll{-120, 0}}},
      {"a key pressed before focus and released inside sends nothing",
       {KeyChange{4, true}, FocusGained{}, KeyChange{4, false}},
       {}},
      {"held keys are forgotten with the focus",
       {FocusGained{}, Pointer{0, 0}, KeyChange{4, true}, KeyChange{4, true}, FocusLost{},
        FocusGained{}, KeyChange{4, false}},
       {ev::Enter{0, 0}, ev::Key{4, true}, ev::Key{4, true}, ev::Leave{}}},
      {"a key released twice goes out once",
       {FocusGained{}, KeyChange{5, true}, KeyChange{5, false}, KeyChange{5, false}},
       {ev::Key{5, true}, ev::Key{5, false}}},
  };
  for (const auto& c : cases) {
    // A new gate for each case, so focus and held keys do not carry over.
    DeskInputGate gate;
    std::vector<InputEvent> sent;
    for (const auto& event : c.in) {
      auto outcome = gate.handle(event);
      // One event can produce several messages, such as Enter and Button for the first press, so
      // the whole list is appended.
      sent.insert(sent.end(), outcome.send.begin(), outcome.send.end());
    }
    EXPECT_EQ(texts(sent), texts(c.out)) << c.name;
  }
}

TEST(DeskInputGate, FocusChangesAndAsks) {
  DeskInputGate gate;
  // A press without focus asks for it and gains it; the next press does not ask again.
  auto first = gate.handle(Press{2, true, 0, 0});
  // The two flags answer different questions: take_focus asks the window to claim the focus, and
  // gained reports that the gate's own state changed.
  EXPECT_TRUE(first.take_focus);
  EXPECT_TRUE(first.gained);
  auto second = gate.handle(Press{2, true, 0, 0});
  EXPECT_FALSE(second.take_focus);
  EXPECT_FALSE(second.gained);
  // Focus gained while focused changes nothing; the loss is reported once.
  EXPECT_FALSE(gate.handle(FocusGained{}).gained);
  EXPECT_TRUE(gate.handle(FocusLost{}).lost);
  EXPECT_FALSE(gate.handle(FocusLost{}).lost);
  EXPECT_FALSE(gate.focused());
  // The first press had started input at 0,0. The focus loss ends that too, so the next pointer
  // event has to enter again.
  EXPECT_FALSE(gate.input_started());
  EXPECT_TRUE(gate.handle(FocusGained{}).gained);
}

}  // namespace
}  // namespace tovra::desk
