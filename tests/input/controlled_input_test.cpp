/*
 * Drives a ControlledInput with pairs of an event and the gate in force when it arrives, then
 * checks the returned outcomes, the actions in a recording sink and what stays held. An accepted
 * event goes through the key translator, if the gate asks for one, and then to an injector built
 * from the current screen size, which writes to the sink. Enter opens the spell of control that
 * later events depend on, so the order inside a case matters.
 */
#include <gtest/gtest.h>

#include "fakes/fake_input_platform.h"
#include "input/controlled_input.h"

namespace tovra {
namespace {

using fakes::RecordingInjectSink;
using namespace input_event;

const InputGate kOpen{.accepting = true, .placed_computer = true, .translate_for = {}};
// Same permissions as kOpen, but keys are taken as coming from a Mac, so a held Command (usage
// 0xE3) is injected as Control (0xE0).
const InputGate kOpenMac{
    .accepting = true, .placed_computer = true, .translate_for = OsKind::macos};
// Refuses Enter and movement but still lets Leave through. When it arrives in the middle of
// control, keys and buttons already pressed are let go.
const InputGate kPaused{.accepting = false, .placed_computer = true, .translate_for = {}};
const InputGate kUnplaced{.accepting = true, .placed_computer = false, .translate_for = {}};

// The callback given to input captures this, so a Fixture has to stay where it was built. input
// comes last because its initializer uses sink, and it is therefore destroyed first, while sink
// still exists.
struct Fixture {
  RecordingInjectSink sink;
  int screen_reads = 0;
  Rect screen{0, 0, 1920, 1080};
  // Returns screen as it is at the time of the call, so a test can resize the desktop between two
  // events.
  ControlledInput input{sink, [this] {
                          ++screen_reads;
                          return screen;
                        }};
};

TEST(ControlledInput, AcceptanceRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<InputEvent, InputGate>> events;
    std::vector<InputOutcome> outcomes;
  };
  const Case cases[] = {
      {"move before enter is dropped", {{Move{1, 1, 0, 0}, kOpen}}, {InputOutcome::ignored}},
      {"leave without enter is dropped", {{Leave{}, kOpen}}, {InputOutcome::ignored}},
      {"enter from an unplaced computer, and what follows, are dropped",
       {{Enter{1, 1}, kUnplaced}, {Move{2, 2, 1, 1}, kUnplaced}},
       {InputOutcome::ignored, InputOutcome::ignored}},
      {"enter while paused is dropped", {{Enter{1, 1}, kPaused}}, {InputOutcome::ignored}},
      {"enter, move, leave",
       {{Enter{1, 1}, kOpen}, {Move{2, 2, 1, 1}, kOpen}, {Leave{}, kOpen}},
       {InputOutcome::entered, InputOutcome::injected, InputOutcome::left}},
      {"leave is honoured after pausing",
       {{Enter{1, 1}, kOpen}, {Move{2, 2, 1, 1}, kPaused}, {Leave{}, kPaused}},
       {InputOutcome::entered, InputOutcome::ignored, InputOutcome::left}},
      {"enter again is handled in full",
       {{Enter{1, 1}, kOpen}, {Enter{5, 5}, kOpen}},
       {InputOutcome::entered, InputOutcome::entered}},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case, so no entry or held key carries over to the next one.
    Fixture f;
    std::vector<InputOutcome> outcomes;
    for (const auto& [event, gate] : c.events)
      outcomes.push_back(f.input.handle_input(event, gate));
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
  }
}

TEST(ControlledInput, NoInjectorDropsButEntersAndRetries) {
  Fixture f;
  // A one-pixel desktop is too small for an injector, so the Enter below cannot get one. It still
  // counts as entered, which lets the later Move try again without a second Enter.
  f.screen = {0, 0, 1, 1};
  EXPECT_EQ(f.input.handle_input(Enter{1, 1}, kOpen), InputOutcome::no_injector);
  EXPECT_TRUE(f.input.entered());
  f.screen = {0, 0, 1920, 1080};
  EXPECT_EQ(f.input.handle_input(Move{3, 3, 0, 0}, kOpen), InputOutcome::injected);
  // One read for the failed attempt at Enter, one for the retry at Move. The sink then holds a
  // single action, the Move's own: the earlier Enter position is not replayed.
  EXPECT_EQ(f.screen_reads, 2);
  EXPECT_EQ(f.sink.actions.size(), 1u);
}

// Whatever happens between Enter and the end, no key or button stays down on this computer
// except those pressed after the last Enter.
TEST(ControlledInput, NothingStaysHeld) {
  struct Case {
    const char* name;
    std::vector<std::pair<InputEvent, InputGate>> events;
    std::vector<std::string> still_down;
  };
  // In the Command+Q case the second Enter releases the translated keys, so the late key-ups for
  // 0x14 and 0xE3 must leave nothing down, while 0x04 belongs to the new entry and stays down as
  // scan code 0x1e. In the Option+Left case the key-up comes with a gate that names no system, so
  // the release cannot depend on translating that key-up.
  const Case cases[] = {
      {"paused mid-control, then leave",
       {{Enter{1, 1}, kOpen},
        {Key{0x04, true}, kOpen},
        {Button{0, true}, kOpen},
        {Key{0x05, true}, kPaused},
        {Leave{}, kPaused}},
       {}},
      {"paused mid-control, no leave yet",
       {{Enter{1, 1}, kOpen}, {Key{0xE1, true}, kOpen}, {Move{3, 3, 1, 1}, kPaused}},
       {}},
      {"mac: enter again while Command+Q is held, then Q up, Command up, A down",
       {{Enter{1, 1}, kOpenMac},
        {Key{0xE3, true}, kOpenMac},
        {Key{0x14, true}, kOpenMac},
        {Enter{9, 9}, kOpenMac},
        {Key{0x14, false}, kOpenMac},
        {Key{0xE3, false}, kOpenMac},
        {Key{0x04, true}, kOpenMac}},
       {"key 0x1e"}},
      {"mac: switched off while Option+Left is held",
       {{Enter{1, 1}, kOpenMac},
        {Key{0xE2, true}, kOpenMac},
        {Key{0x50, true}, kOpenMac},
        {Key{0x50, false}, kPaused}},
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [event, gate] : c.events) (void)f.input.handle_input(event, gate);
    EXPECT_EQ(f.sink.still_down(), c.still_down) << c.name;
  }
}

TEST(ControlledInput, MacKeysReachTheInjectorOnlyTranslated) {
  Fixture f;
  (void)f.input.handle_input(Enter{1, 1}, kOpenMac);
  (void)f.input.handle_input(Key{0xE3, true}, kOpenMac);
  (void)f.input.handle_input(Key{0x06, true}, kOpenMac);
  ASSERT_NE(f.input.injector(), nullptr);
  // The injector holds usages after translation: 0xE3 has become 0xE0, and 0x06 is unchanged.
  EXPECT_EQ(f.input.injector()->held_keys(), (std::set<uint8_t>{0xE0, 0x06}));
  (void)f.input.handle_input(Leave{}, kOpenMac);
  EXPECT_TRUE(f.sink.still_down().empty());
  // The translator stays for the next entry, with the same systems.
  ASSERT_TRUE(f.input.translator());
  EXPECT_EQ(f.input.translator()->controller(), OsKind::macos);
}

TEST(ControlledInput, WithoutTranslationKeysPassUnchanged) {
  Fixture f;
  (void)f.input.handle_input(Enter{1, 1}, kOpen);
  (void)f.input.handle_input(Key{0xE3, true}, kOpen);
  ASSERT_NE(f.input.injector(), nullptr);
  // The same press that gives 0xE0 under kOpenMac stays 0xE3 here, and no translator is made.
  EXPECT_EQ(f.input.injector()->held_keys(), (std::set<uint8_t>{0xE3}));
  EXPECT_FALSE(f.input.translator());
}

}  // namespace
}  // namespace tovra
