/*
 * Checks how input events become pointer, button, wheel and key actions in a recording sink, and
 * how the injector keeps track of what it has pressed. A press is remembered until its release,
 * and Leave, release_held_keys or destruction sends the releases still owed. The pointer
 * arithmetic is tested by itself through pointer_position; the other tests create an injector for
 * a desktop, feed it events in order and compare the recorded actions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_input_platform.h"
#include "input/injector.h"

namespace tovra {
namespace {

using fakes::Clicked;
using fakes::Injected;
using fakes::Moved;
using fakes::RecordingInjectSink;
using fakes::Typed;
using fakes::Wheeled;
using namespace input_event;

constexpr auto kDown = KeyDirection::press;
constexpr auto kUp = KeyDirection::release;

// Actions are compared as text, so a failed check prints readable lines such as "key 0x2a down".
std::vector<std::string> texts(const std::vector<Injected>& actions) {
  std::vector<std::string> out;
  for (const auto& action : actions) out.push_back(fakes::injected_text(action));
  return out;
}

TEST(InjectorPointer, AbsoluteCoordinates) {
  struct Case {
    const char* name;
    Rect screen;
    double x, y;
    std::optional<PointerPosition> position;
  };
  const Rect one{0, 0, 1920, 1080};
  const Rect two{-1920, 0, 3840, 1080};
  // The offset from the left or top end is scaled by 65535 / (size - 1) and rounded to nearest, so
  // the last pixel gives exactly 65535. Column 960 of 1920 gives 960 * 65535 / 1919 = 32784.57,
  // hence 32785. With the origin at -1920, x 0 is 1920 pixels in, and 1920 * 65535 / 3839 gives
  // 32776. Finite values outside the desktop are clamped to its last pixel, while infinity and NaN
  // give no position.
  const Case cases[] = {
      {"left end", one, 0, 0, PointerPosition{{0, 0}, {0, 0}}},
      {"last column", one, 1919, 1079, PointerPosition{{1919, 1079}, {65535, 65535}}},
      {"middle", one, 960, 540, PointerPosition{{960, 540}, {32785, 32798}}},
      {"left of the desktop clamps", one, -5, 0, PointerPosition{{0, 0}, {0, 0}}},
      {"right of the desktop clamps", one, 2500, 0, PointerPosition{{1919, 0}, {65535, 0}}},
      {"negative origin: left end", two, -1920, 0, PointerPosition{{-1920, 0}, {0, 0}}},
      {"negative origin: 0", two, 0, 0, PointerPosition{{0, 0}, {32776, 0}}},
      {"negative origin: last column", two, 1919, 0, PointerPosition{{1919, 0}, {65535, 0}}},
      {"huge values clamp", one, 1e300, -1e300, PointerPosition{{1919, 0}, {65535, 0}}},
      {"infinity refused", one, INFINITY, 0, std::nullopt},
      {"NaN refused", one, 0, NAN, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer_position(c.screen, c.x, c.y), c.position) << c.name;
}

TEST(Injector, RefusesADesktopUnder2Pixels) {
  RecordingInjectSink sink;
  // Scaling divides by size - 1, which would be zero for a width or height of one pixel. Two
  // pixels is the smallest size accepted.
  EXPECT_FALSE(InputInjector::create(sink, {0, 0, 1, 1080}));
  EXPECT_FALSE(InputInjector::create(sink, {0, 0, 1920, 1}));
  EXPECT_TRUE(InputInjector::create(sink, {0, 0, 2, 2}));
}

struct EventCase {
  const char* name;
  std::vector<InputEvent> events;
  std::vector<Injected> injected;
  std::set<uint8_t> held_keys;
  // Bit n stands for button n: after left, right and middle go down and left comes up, 0b110
  // remains.
  uint8_t held_buttons;
};

TEST(Injector, WhatIsInjectedForEachEvent) {
  // Held keys are usages, while the sink sees scan codes: 0x04 is held but typed as 0x1E. Events
  // that cannot be mapped, such as button 3 or Pause, send nothing and are not recorded as held.
  // Scroll gives horizontal first, yet the vertical action is sent first. A key-up is passed on
  // even when no press was seen.
  const EventCase cases[] = {
      {"enter and move place the pointer; deltas unused",
       {Enter{960, 540}, Move{1919, 0, 50, -3}},
       {Moved{{{960, 540}, {32785, 32798}}}, Moved{{{1919, 0}, {65535, 0}}}},
       {},
       0},
      {"a move with a NaN coordinate moves nothing", {Move{NAN, 5, 0, 0}}, {}, {}, 0},
      {"scroll 0, 0 sends nothing", {Scroll{0, 0}}, {}, {}, 0},
      {"vertical before horizontal",
       {Scroll{120, -240}},
       {Wheeled{WheelAxis::vertical, -240}, Wheeled{WheelAxis::horizontal, 120}},
       {},
       0},
      {"buttons press and release",
       {Button{0, true}, Button{1, true}, Button{0, false}, Button{2, true}},
       {Clicked{MouseButton::left, kDown}, Clicked{MouseButton::right, kDown},
        Clicked{MouseButton::left, kUp}, Clicked{MouseButton::middle, kDown}},
       {},
       0b110},
      {"a peer's absurd wheel delta is clamped",
       {Scroll{INT32_MIN, INT32_MAX}},
       {Wheeled{WheelAxis::vertical, kMaxWheelDelta},
        Wheeled{WheelAxis::horizontal, -kMaxWheelDelta}},
       {},
       0},
      {"button 3 sends nothing", {Button{3, true}}, {}, {}, 0},
      {"Pause has no scan code", {Key{0x48, true}}, {}, {}, 0},
      {"Left Arrow is extended 0x4B",
       {Key{0x50, true}, Key{0x50, false}},
       {Typed{{0x4B, true}, kDown}, Typed{{0x4B, true}, kUp}},
       {},
       0},
      {"a key-up never pressed is still sent",
       {Key{0x04, false}},
       {Typed{{0x1E, false}, kUp}},
       {},
       0},
      {"keys stay held until released",
       {Key{0x04, true}, Key{0xE1, true}},
       {Typed{{0x1E, false}, kDown}, Typed{{0x2A, false}, kDown}},
       {0x04, 0xE1},
       0},
      {"leave releases keys, then buttons; a second leave sends nothing",
       {Key{0x04, true}, Button{1, true}, Leave{}, Leave{}},
       {Typed{{0x1E, false}, kDown}, Clicked{MouseButton::right, kDown}, Typed{{0x1E, false}, kUp},
        Clicked{MouseButton::right, kUp}},
       {},
       0},
      {"drag events are ignored", {DragOut{{"/tmp/a"}}, DragBackAsk{}, DragBackDrop{}}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    // The sink is declared before the injector so that it outlives it: in cases that end with keys
    // or buttons held, the injector's destructor still sends their releases there.
    RecordingInjectSink sink;
    auto injector = InputInjector::create(sink, {0, 0, 1920, 1080});
    ASSERT_TRUE(injector);
    for (const auto& event : c.events) injector->inject_input_event(event);
    EXPECT_EQ(texts(sink.actions), texts(c.injected)) << c.name;
    EXPECT_EQ(injector->held_keys(), c.held_keys) << c.name;
    EXPECT_EQ(injector->held_buttons(), c.held_buttons) << c.name;
  }
}

TEST(Injector, ReleaseOrderIsLeftRightMiddle) {
  RecordingInjectSink sink;
  auto injector = InputInjector::create(sink, {0, 0, 1920, 1080});
  ASSERT_TRUE(injector);
  // Pressed in the opposite order to the expected release, which shows that the release order is
  // fixed and does not follow the presses.
  for (uint8_t b : {2, 1, 0}) injector->inject_input_event(Button{b, true});
  // Empties the record, so the comparison below sees the releases without the presses.
  sink.take();
  injector->release_held_keys();
  EXPECT_EQ(texts(sink.actions),
            (std::vector<std::string>{"button 0 up", "button 1 up", "button 2 up"}));
}

TEST(Injector, DestroyingReleasesWhatIsHeld) {
  RecordingInjectSink sink;
  {
    auto injector = InputInjector::create(sink, {0, 0, 1920, 1080});
    ASSERT_TRUE(injector);
    // Both the moved-from object and the new one are destroyed at the end of this block. The
    // single key-up expected below means that only the object holding the key sends a release.
    InputInjector moved = std::move(*injector);
    moved.inject_input_event(Key{0xE1, true});
  }
  EXPECT_EQ(texts(sink.actions), (std::vector<std::string>{"key 0x2a down", "key 0x2a up"}));
  EXPECT_TRUE(sink.still_down().empty());
}

TEST(Injector, ForgottenLeftButtonIsNotReleasedByLeave) {
  RecordingInjectSink sink;
  auto injector = InputInjector::create(sink, {0, 0, 1920, 1080});
  ASSERT_TRUE(injector);
  injector->inject_input_event(Button{0, true});
  // Drops the left button from the held state without sending a release, so the Leave that follows
  // has nothing to let go.
  injector->forget_left_button();
  sink.take();
  injector->inject_input_event(Leave{});
  EXPECT_TRUE(sink.actions.empty());
}

}  // namespace
}  // namespace tovra
