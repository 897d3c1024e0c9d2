#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "input/injector.h"
#include "input/x11_inject.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

TEST(WheelClicks, WholeTurnsAndTheRestKept) {
  const struct {
    const char* name;
    std::vector<int32_t> deltas;
    std::vector<int32_t> clicks;
    int32_t rest;
  } cases[] = {
      {"one notch each way", {120, -120}, {1, -1}, 0},
      {"several notches at once", {-360}, {-3}, 0},
      {"half turns add up", {60, 60, 60}, {0, 1, 0}, 60},
      {"a turn back cancels the rest", {90, -90}, {0, 0}, 0},
      {"rest keeps its sign", {-200, -40}, {-1, -1}, 0},
      {"fine deltas of a precise wheel", {30, 30, 30, 30, 30}, {0, 0, 0, 1, 0}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t rest = 0;
    std::vector<int32_t> got;
    for (int32_t delta : c.deltas) got.push_back(wheel_clicks(rest, delta));
    EXPECT_EQ(got, c.clicks);
    EXPECT_EQ(rest, c.rest);
  }
}

class X11Inject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    auto sink = X11InjectSink::create({.display_name = xvfb_.name()});
    ASSERT_TRUE(sink.has_value()) << sink.error().chain();
    sink_ = std::move(*sink);
    listener_.emplace(xvfb_.name());
    watcher_.emplace(xvfb_.name());
    ASSERT_TRUE(watcher_->connected());
  }
  Point pointer() {
    const auto [x, y] = watcher_->pointer();
    return {x, y};
  }

  test::Xvfb xvfb_;
  std::unique_ptr<X11InjectSink> sink_;
  std::optional<test::RawListener> listener_;
  std::optional<test::XClient> watcher_;
};

TEST_F(X11Inject, PointerPlacedInRootPixelsAcrossTheWholeDesktop) {
  EXPECT_EQ(sink_->virtual_screen(), (Rect{0, 0, 3840, 1080}));
  auto injector = new_injector(*sink_);
  ASSERT_TRUE(injector.has_value());
  const struct {
    const char* name;
    double x, y;
    Point expected;
  } cases[] = {
      {"inside", 1234, 567, {1234, 567}},
      {"right monitor's far corner", 3839, 1079, {3839, 1079}},
      {"beyond the desktop clamps", 5000, -20, {3839, 0}},
      {"fractions round", 10.6, 20.4, {11, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    injector->inject_input_event(input_event::Move{c.x, c.y, 1, 1});
    sink_->sync();
    EXPECT_EQ(pointer(), c.expected);
  }
}

TEST_F(X11Inject, ButtonsWheelAndKeysSeenByAnotherClient) {
  auto injector = new_injector(*sink_);
  ASSERT_TRUE(injector.has_value());
  listener_->take();
  using input_event::Button, input_event::Key, input_event::Scroll;
  using test::Raw;
  injector->inject_input_event(Button{0, true});
  injector->inject_input_event(Button{0, false});
  injector->inject_input_event(Button{1, true});       // right: X button 3
  injector->inject_input_event(Button{2, true});       // middle: X button 2
  injector->inject_input_event(Scroll{-240, 120});     // one up, then two left
  injector->inject_input_event(Scroll{0, -60});        // half a notch down: nothing yet
  injector->inject_input_event(Scroll{0, -60});        // the other half: one down
  injector->inject_input_event(Key{0x04, true});       // A: evdev 30, X key code 38
  injector->inject_input_event(Key{0x50, true});       // Left Arrow: evdev 105, X key code 113
  injector->inject_input_event(Key{0x48, true});       // Pause: no scan code, nothing
  injector->inject_input_event(input_event::Leave{});  // releases: keys, then right, middle

  const std::vector<test::RawSeen> expected = {
      {Raw::button_press, 1},   {Raw::button_release, 1}, {Raw::button_press, 3},
      {Raw::button_press, 2},   {Raw::button_press, 4},   {Raw::button_release, 4},
      {Raw::button_press, 6},   {Raw::button_release, 6}, {Raw::button_press, 6},
      {Raw::button_release, 6}, {Raw::button_press, 5},   {Raw::button_release, 5},
      {Raw::key_press, 38},     {Raw::key_press, 113},    {Raw::key_release, 38},
      {Raw::key_release, 113},  {Raw::button_release, 3}, {Raw::button_release, 2},
  };
  EXPECT_EQ(listener_->take_at_least(expected.size()), expected);
  EXPECT_TRUE(injector->held_keys().empty());
  EXPECT_EQ(injector->held_buttons(), 0);
}

template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr int kKeyA = 38, kKeyB = 56, kLeftShift = 50;
constexpr ScanCode kScanA{0x1E, false}, kScanB{0x30, false}, kScanShift{0x2A, false};

bool down(std::vector<int> keys, int code) {
  return std::find(keys.begin(), keys.end(), code) != keys.end();
}

// The controller holds A after Shift and then falls silent: the server would repeat A for as
// long as it is down, so A goes up; Shift, which the server does not repeat, stays held.
TEST_F(X11Inject, SilentControllerLosesTheRepeatingKeyOnly) {
  auto sink = X11InjectSink::create(
      {.display_name = xvfb_.name(), .repeat_silence = std::chrono::milliseconds(200)});
  ASSERT_TRUE(sink.has_value());
  (*sink)->key(kScanShift, KeyDirection::press);
  (*sink)->key(kScanA, KeyDirection::press);
  (*sink)->sync();
  EXPECT_TRUE(down(watcher_->keys_down(), kKeyA));
  EXPECT_TRUE(eventually([&] { return !down(watcher_->keys_down(), kKeyA); }));
  EXPECT_TRUE(down(watcher_->keys_down(), kLeftShift));
  // The controller's next repeat presses it again.
  (*sink)->key(kScanA, KeyDirection::press);
  (*sink)->sync();
  EXPECT_TRUE(down(watcher_->keys_down(), kKeyA));
}

// While the controller keeps sending (its own repeats), nothing is released behind its back.
TEST_F(X11Inject, RepeatsFromTheControllerKeepTheKeyDown) {
  auto sink = X11InjectSink::create(
      {.display_name = xvfb_.name(), .repeat_silence = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(sink.has_value());
  for (int i = 0; i < 10; ++i) {
    (*sink)->key(kScanA, KeyDirection::press);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  (*sink)->sync();
  EXPECT_TRUE(down(watcher_->keys_down(), kKeyA));
  (*sink)->key(kScanA, KeyDirection::release);
  (*sink)->sync();
  EXPECT_FALSE(down(watcher_->keys_down(), kKeyA));
}

// Releasing from outside (the program ends, input sharing is paused) lets go of the keys and
// buttons of every sink at once; a closing release also drops what the sinks are fed later.
TEST_F(X11Inject, EverySinkLetsGoFromOutside) {
  auto other = X11InjectSink::create({.display_name = xvfb_.name()});
  ASSERT_TRUE(other.has_value());
  sink_->key(kScanA, KeyDirection::press);
  sink_->button(MouseButton::right, KeyDirection::press);
  (*other)->key(kScanB, KeyDirection::press);
  (*other)->sync();
  sink_->sync();
  ASSERT_TRUE(down(watcher_->keys_down(), kKeyA));
  ASSERT_TRUE(down(watcher_->keys_down(), kKeyB));
  ASSERT_EQ(watcher_->buttons_down(), (std::vector<int>{3}));

  release_injected_input(false);
  EXPECT_FALSE(down(watcher_->keys_down(), kKeyA));
  EXPECT_FALSE(down(watcher_->keys_down(), kKeyB));
  EXPECT_TRUE(watcher_->buttons_down().empty());
  // Not closed: the sinks go on.
  sink_->key(kScanA, KeyDirection::press);
  sink_->sync();
  EXPECT_TRUE(down(watcher_->keys_down(), kKeyA));

  release_injected_input(true);
  EXPECT_FALSE(down(watcher_->keys_down(), kKeyA));
  sink_->key(kScanA, KeyDirection::press);
  sink_->button(MouseButton::left, KeyDirection::press);
  sink_->sync();
  EXPECT_FALSE(down(watcher_->keys_down(), kKeyA));
  EXPECT_TRUE(watcher_->buttons_down().empty());
}

// The server goes away and comes back on the same display: the sink injects again once it has
// reopened it.
TEST_F(X11Inject, SinkComesBackWithTheServer) {
  auto sink = X11InjectSink::create(
      {.display_name = xvfb_.name(), .reopen_interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(sink.has_value());
  (*sink)->key(kScanA, KeyDirection::press);
  listener_.reset();
  watcher_.reset();
  sink_.reset();
  xvfb_.kill();
  (*sink)->key(kScanA, KeyDirection::release);  // the connection breaks here: nothing happens
  ASSERT_TRUE(xvfb_.restart());
  watcher_.emplace(xvfb_.name());
  ASSERT_TRUE(watcher_->connected());
  EXPECT_TRUE(eventually([&] {
    (*sink)->key(kScanB, KeyDirection::press);
    (*sink)->sync();
    return down(watcher_->keys_down(), kKeyB);
  }));
  EXPECT_EQ((*sink)->virtual_screen(), (Rect{0, 0, 3840, 1080}));
  (*sink)->key(kScanB, KeyDirection::release);
}

}  // namespace
}  // namespace tovra
