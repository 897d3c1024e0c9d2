// Input capture on a virtual X server of the test's own: xdotool plays the user (its XTest input
// counts as physical here), the capture turns it into events, grabs, hides and parks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "input/x11_input.h"
#include "kit/clock.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

using input_event::Button, input_event::Enter, input_event::Key, input_event::Leave,
    input_event::Move, input_event::Scroll;

std::string texts(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& event : events) out += input_event_debug_text(event) + "\n";
  return out;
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

// The parking point: the centre of the primary monitor LEFT (1920x1080).
constexpr std::pair<int, int> kParking{960, 540};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xdotool") || !test::have_program("xrandr")) {
      GTEST_SKIP() << "xdotool ou xrandr indisponível";
    }
    ASSERT_TRUE(xvfb_.two_monitors());
    outsider_.emplace(xvfb_.name());
    ASSERT_TRUE(outsider_->connected());
  }

  void start(XTestInput xtest = XTestInput::physical,
             std::chrono::milliseconds retry = std::chrono::milliseconds(500)) {
    X11InputOptions options;
    options.capture.mouse_scale_text = "1";
    options.hook.display_name = xvfb_.name();
    options.hook.xtest = xtest;
    options.status = [this](std::string_view line) {
      std::lock_guard lock(status_mutex_);
      status_.emplace_back(line);
    };
    options.retry_first = options.retry_most = options.watch_interval = retry;
    auto input = X11InputCapture::start(std::move(options), clock_);
    ASSERT_TRUE(input.has_value()) << input.error().chain();
    input_ = std::move(*input);
    ASSERT_NE(input_->hook(), nullptr);
    ASSERT_NE(input_->cursor(), nullptr);
    events_.emplace(std::move(*input_->take_events()));
    // The peer's one monitor to the right of RIGHT; crossing at the first touch of the edge.
    input_->apply(InputLayout{.link = {},
                              .corners = false,
                              .mode = PassMode::touch,
                              .edge = Edge::right,
                              .remote_monitors = {{0, 0, 1920, 1080}}});
  }

  std::vector<std::string> status() {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  size_t said(std::string_view line) {
    const auto lines = status();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The events made so far, without asking the hook thread (which may be gone).
  std::vector<InputEvent> drain() {
    std::vector<InputEvent> events;
    while (auto event = events_->try_recv()) events.push_back(std::move(*event));
    return events;
  }

  void xdotool(const std::string& arguments) {
    ASSERT_TRUE(xvfb_.run("xdotool " + arguments)) << arguments;
  }

  // Every event made from the input the server has sent so far.
  std::vector<InputEvent> settle() {
    input_->hook()->sync_grabs();
    std::vector<InputEvent> events;
    while (auto event = events_->try_recv()) events.push_back(std::move(*event));
    return events;
  }

  bool controlling() {
    return input_->capture().with_state([](const InputState* s) { return s && s->controlling; });
  }

  // Pushes the pointer into the right edge of RIGHT at height 500.
  void cross() {
    outsider_->warp(3830, 500);
    xdotool("mousemove_relative 20 0");
    ASSERT_EQ(texts(settle()), texts({Enter{0, 500}}));
    ASSERT_TRUE(input_->hook()->grabbed());
    ASSERT_TRUE(eventually([&] { return input_->cursor()->hidden(); }));
  }

  void expect_released() {
    EXPECT_TRUE(eventually([&] { return !input_->hook()->grabbed(); }));
    EXPECT_TRUE(eventually([&] { return !input_->cursor()->hidden(); }));
    EXPECT_TRUE(outsider_->can_grab_pointer());
    EXPECT_TRUE(outsider_->can_grab_keyboard());
  }

  test::Xvfb xvfb_;
  std::optional<test::XClient> outsider_;
  ManualClock clock_;
  std::mutex status_mutex_;
  std::vector<std::string> status_;
  std::unique_ptr<X11InputCapture> input_;
  std::optional<mpsc::Receiver<InputEvent>> events_;
};

TEST_F(X11Capture, CrossingGrabsHidesAndParksThenForwardsEverything) {
  start();
  EXPECT_EQ(status(), (std::vector<std::string>{"captura de teclado e mouse instalada"}));
  cross();
  EXPECT_EQ(outsider_->pointer(), kParking);
  EXPECT_FALSE(outsider_->can_grab_pointer());
  EXPECT_FALSE(outsider_->can_grab_keyboard());

  xdotool("mousemove_relative -- 7 -3");
  xdotool("key a");
  xdotool("click 3");
  xdotool("click 4");
  xdotool("click 7");
  xdotool("click 9");  // an extra button: nothing
  EXPECT_EQ(texts(settle()),
            texts({Move{7, 497, 7, -3}, Key{0x04, true}, Key{0x04, false}, Button{1, true},
                   Button{1, false}, Scroll{0, 120}, Scroll{120, 0}}));
  // The grab holds the hidden pointer on the parking point.
  EXPECT_EQ(outsider_->pointer(), kParking);
  EXPECT_TRUE(controlling());
}

// Raw key events have no repeats; the repeats of a key held while controlling come from the
// keyboard grab and go to the peer as presses.
TEST_F(X11Capture, HeldKeyRepeatsReachThePeer) {
  ASSERT_TRUE(xvfb_.run("xset r rate 30 50"));
  start();
  cross();
  xdotool("keydown b");
  xdotool("sleep 0.3");
  xdotool("keyup b");
  const std::vector<InputEvent> events = settle();
  ASSERT_GE(events.size(), 3u) << texts(events);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i], InputEvent(Key{0x05, true})) << texts(events);
  }
  EXPECT_EQ(events.back(), InputEvent(Key{0x05, false}));
}

TEST_F(X11Capture, CtrlAltF12GivesControlBackAndReleasesEverything) {
  start();
  cross();
  xdotool("key ctrl+alt+F12");
  EXPECT_EQ(texts(settle()), texts({Key{0xE0, true}, Key{0xE2, true}, Leave{}}));
  EXPECT_FALSE(controlling());
  expect_released();
  // The cursor stays where it was parked.
  EXPECT_EQ(outsider_->pointer(), kParking);
}

TEST_F(X11Capture, PushingBackAcrossTheEdgePlacesTheCursorInsideIt) {
  start();
  cross();
  // Pushes count only 300 ms after the crossing.
  clock_.advance(std::chrono::seconds(1));
  xdotool("mousemove_relative -- -30 0");
  EXPECT_EQ(texts(settle()), texts({Leave{}}));
  expect_released();
  // Back on RIGHT, 4 px inside its right edge, at the height the peer's cursor had.
  EXPECT_TRUE(eventually([&] {
    return outsider_->pointer() == std::pair{3835, 500};
  })) << outsider_->pointer().first
      << "," << outsider_->pointer().second;
}

TEST_F(X11Capture, ClearingTheLayoutFromAnotherThreadReleasesTheGrabs) {
  start();
  cross();
  std::thread daemon([&] { input_->capture().apply_input_layout(InputLayout::none()); });
  daemon.join();
  EXPECT_EQ(texts(settle()), texts({Leave{}}));
  expect_released();
  // Input now reaches local windows again and is not sent.
  xdotool("key a");
  EXPECT_EQ(texts(settle()), "");
}

TEST_F(X11Capture, EndingCaptureWhileControllingLetsGoOfEverything) {
  start();
  cross();
  input_.reset();
  EXPECT_TRUE(outsider_->can_grab_pointer());
  EXPECT_TRUE(outsider_->can_grab_keyboard());
}

// Under Xvfb every device is XTest: counted as injected, it is never captured; the test switch
// counts it as the user's.
TEST_F(X11Capture, XTestInputCountsAsInjectedUnlessSwitched) {
  const struct {
    const char* name;
    XTestInput xtest;
    std::set<KeyIdentity> held;
    bool crosses;
  } cases[] = {
      {"injected", XTestInput::injected, {}, false},
      {"counted as physical", XTestInput::physical, {key_identity(0x1E, false)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.xtest);
    xdotool("keydown a");
    settle();
    EXPECT_EQ(input_->capture().with_state([](const InputState* s) { return s->held_keys; }),
              c.held);
    outsider_->warp(3830, 500);
    xdotool("mousemove_relative 20 0");
    EXPECT_EQ(settle().size(), c.crosses ? 1u : 0u);
    EXPECT_EQ(controlling(), c.crosses);
    xdotool("keyup a");
    input_.reset();
  }
}

// A client that holds the keyboard (an open menu, a locker): the edge does nothing, nothing typed
// goes over, and the status line says why once for the whole stretch of pushes.
TEST_F(X11Capture, AnotherClientsGrabKeepsControlHere) {
  start();
  ASSERT_TRUE(outsider_->hold_keyboard());
  outsider_->warp(3830, 500);
  xdotool("mousemove_relative 20 0");
  xdotool("mousemove_relative 5 0");
  xdotool("key a");
  xdotool("mousemove_relative 5 0");
  EXPECT_EQ(texts(settle()), "");
  EXPECT_FALSE(controlling());
  EXPECT_FALSE(input_->hook()->grabbed());
  EXPECT_EQ(said(kGrabRefusedLine), 1u);
  // Once the other client lets go, the next push crosses.
  outsider_->let_go();
  xdotool("mousemove_relative 5 0");
  EXPECT_EQ(texts(settle()), texts({Enter{0, 500}}));
  EXPECT_TRUE(input_->hook()->grabbed());
}

// The screen saver comes on while another computer is controlled: control comes back first and
// the grabs go, so that a screen locker can take the keyboard.
TEST_F(X11Capture, ScreenSaverGivesControlBack) {
  if (!test::have_program("xset")) GTEST_SKIP() << "xset indisponível";
  start();
  cross();
  ASSERT_TRUE(xvfb_.run("xset s activate"));
  EXPECT_TRUE(eventually([&] { return !controlling(); }));
  EXPECT_EQ(texts(settle()), texts({Leave{}}));
  expect_released();
  EXPECT_EQ(said(kScreenSaverLine), 1u);
}

// Another client takes the grabs away (here by unmapping the grab window, which ends both):
// control comes back instead of going on with input reaching local windows.
TEST_F(X11Capture, LostGrabsGiveControlBack) {
  start();
  cross();
  ASSERT_TRUE(outsider_->unmap_window_named("Vantiro"));
  EXPECT_TRUE(eventually([&] { return !controlling(); }));
  EXPECT_EQ(texts(settle()), texts({Leave{}}));
  expect_released();
  EXPECT_EQ(said(kGrabLostLine), 1u);
}

// The X server is killed while another computer is controlled and started again: control ends
// with its Leave, capture waits without the display and comes back with it.
TEST_F(X11Capture, ServerKilledAndStartedAgain) {
  start(XTestInput::physical, std::chrono::milliseconds(20));
  cross();
  outsider_.reset();
  xvfb_.kill();
  EXPECT_TRUE(eventually([&] { return said(kDisplayLostLine) == 1; }));
  EXPECT_FALSE(input_->display_up());
  EXPECT_FALSE(controlling());
  EXPECT_EQ(texts(drain()), texts({Leave{}}));

  ASSERT_TRUE(xvfb_.restart());
  EXPECT_TRUE(eventually([&] { return said(kDisplayBackLine) == 1; }));
  EXPECT_TRUE(input_->display_up());
  EXPECT_EQ(said("captura de teclado e mouse instalada"), 2u);
  // One monitor now (the whole screen): the layout in force crosses at its right edge.
  outsider_.emplace(xvfb_.name());
  ASSERT_TRUE(outsider_->connected());
  cross();
  EXPECT_EQ(outsider_->pointer(), (std::pair{1920, 540}));
}

// A display that is not there yet when capture starts is waited for.
TEST(X11CaptureWithoutDisplay, WaitsForTheDisplay) {
  test::Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb indisponível";
  xvfb.kill();
  std::mutex mutex;
  std::vector<std::string> lines;
  X11InputOptions options;
  options.hook.display_name = xvfb.name();
  options.status = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  options.retry_first = options.retry_most = options.watch_interval = std::chrono::milliseconds(20);
  ManualClock clock;
  auto input = X11InputCapture::start(std::move(options), clock);
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE((*input)->display_up());
  ASSERT_TRUE(xvfb.restart());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !lines.empty() && lines.back() == kDisplayBackLine;
  }));
  EXPECT_TRUE((*input)->display_up());
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "não consegui instalar a captura de teclado e mouse: não consegui abrir o "
                       "display X \"" +
                           xvfb.name() + "\"",
                       "captura de teclado e mouse instalada", std::string(kDisplayBackLine)}));
}

TEST(X11CaptureOptions, SwitchReadFromTheEnvironment) {
  EXPECT_EQ(x11_hook_options_from_env().xtest, XTestInput::injected);
}

}  // namespace
}  // namespace tovra
