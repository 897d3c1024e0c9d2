/*
 * Tests how mouse and keyboard input crosses from one computer to another at a screen edge. Most
 * tests call the InputCapture hooks as the system would, with a fake desktop, drop window and
 * clock, then check the verdict of each call and what was queued on the event and cursor channels.
 * Reading a channel empties it, so tests often discard the crossing's own events before the part
 * they check. Capture needs start() and then a layout before anything can cross. Later tests add
 * the forwarding thread and the controlled side, and the last one runs hooks, layout changes and
 * forwarding at the same time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_input_platform.h"
#include "input/capture.h"
#include "input/controlled_input.h"
#include "input/cursor_warp.h"
#include "input/forwarder.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using namespace input_event;
using Kind = CursorCommand::Kind;

constexpr auto kPress = KeyDirection::press;
constexpr auto kRelease = KeyDirection::release;
// The centre of a 1920x1080 monitor at the origin: 1920 / 2 and 1080 / 2.
const Point kParking{960, 540};

// The clock, desktop and drop window come before capture because it is built from them: members
// are built in this order and destroyed in reverse.
struct CaptureFixture {
  ManualClock clock;
  fakes::FakeCaptureDesktop desktop;
  fakes::FakeDropWindow drop;
  InputCapture capture{desktop, drop, clock};
  std::optional<CaptureChannels> channels;

  // Starts capture at once, so tests using the fixture begin with live channels but no layout;
  // nothing crosses until install().
  explicit CaptureFixture(DebugLines debug = DebugLines::off) {
    channels.emplace(capture.start({.debug = debug, .mouse_scale_text = std::nullopt}));
  }

  // The defaults describe a peer of 1920x1080, the same size as the local monitor in most tests,
  // so positions and deltas go over unscaled. The peer's name matters when a layout is installed
  // again: control survives only for the same one.
  void install(PassMode mode, Edge edge = Edge::right, bool corners = false,
               std::vector<Rect> remote = {{0, 0, 1920, 1080}}, std::string peer = "cozinha") {
    InputLayout layout;
    layout.peer = std::move(peer);
    layout.mode = mode;
    layout.edge = edge;
    layout.corners = corners;
    layout.remote_monitors = std::move(remote);
    capture.apply_input_layout(layout);
  }

  // Button and wheel calls leave the position at (0, 0); the tests rely on it only for moves.
  HookVerdict mouse(MouseAction action, Point at = {}, int16_t wheel = 0) {
    return capture.mouse_hook({action, at, wheel, InputOrigin::device});
  }
  HookVerdict move(int32_t x, int32_t y) { return mouse(MouseAction::move, {x, y}); }
  // While controlling, the cursor sits at the parking point and the hook sees parking + delta.
  HookVerdict nudge(int32_t dx, int32_t dy) {
    // The delta is the hook's position minus the desktop's cursor. nudge(-5, 0) puts the cursor at
    // 960 and reports 955, which gives -5. Setting the cursor each time keeps one nudge from
    // affecting the delta of the next.
    desktop.cursor = kParking;
    return move(kParking.x + dx, kParking.y + dy);
  }
  HookVerdict key(uint32_t scan, bool extended, KeyDirection direction) {
    return capture.keyboard_hook({scan, extended, direction, InputOrigin::device});
  }
  // Leaves an Enter event and a park command in the channels. A failed ASSERT here returns from
  // this helper only, so the calling test goes on.
  void cross_right() {
    install(PassMode::touch);
    ASSERT_EQ(move(1919, 540), HookVerdict::swallow);
  }

  // Takes what is queued without waiting, so a second call returns just what came after the first.
  std::vector<InputEvent> events() {
    std::vector<InputEvent> out;
    while (auto event = channels->events.try_recv()) out.push_back(std::move(*event));
    return out;
  }
  std::vector<CursorCommand> cursor() {
    std::vector<CursorCommand> out;
    while (auto command = channels->cursor.try_recv()) out.push_back(*command);
    return out;
  }
  std::vector<std::string> debug() {
    std::vector<std::string> out;
    // With debug lines off there is no debug channel at all, which reads here as no lines.
    if (!channels->debug) return out;
    while (auto line = channels->debug->try_recv()) out.push_back(std::move(*line));
    return out;
  }
  bool controlling() {
    // The state pointer is null before start(); the fixture has already started capture, so it can
    // be followed without a check.
    return capture.with_state([](const InputState* s) { return s->controlling; });
  }
};

// A layout applied before start() creates no state, and both hooks let input through, even a move
// at the screen's edge.
TEST(InputCapture, NothingBeforeStart) {
  ManualClock clock;
  fakes::FakeCaptureDesktop desktop;
  fakes::FakeDropWindow drop;
  InputCapture capture{desktop, drop, clock};
  capture.apply_input_layout(InputLayout{});
  EXPECT_TRUE(capture.with_state([](const InputState* s) { return s == nullptr; }));
  EXPECT_EQ(capture.mouse_hook({MouseAction::move, {1919, 5}, 0, InputOrigin::device}),
            HookVerdict::pass);
  EXPECT_EQ(capture.keyboard_hook({0x1E, false, kPress, InputOrigin::device}), HookVerdict::pass);
}

// Push mode counts moves in a row at the edge: five pass and the sixth crosses. In the second case
// four moves at the edge are cancelled by one at x 1900, so it takes six more and the eleventh
// move is the first one swallowed. Touch crosses on the first edge move, and ctrl mode does so
// only with Ctrl down.
TEST(InputCapture, PassModes) {
  struct Case {
    const char* name;
    PassMode mode;
    std::vector<Point> moves;
    bool ctrl;
    std::vector<HookVerdict> verdicts;
  };
  const auto P = HookVerdict::pass, S = HookVerdict::swallow;
  const Point edge{1919, 540}, inside{1900, 540};
  const Case cases[] = {
      {"push: the sixth move against the edge crosses",
       PassMode::push,
       {edge, edge, edge, edge, edge, edge},
       false,
       {P, P, P, P, P, S}},
      {"push: a move away starts the count again",
       PassMode::push,
       {edge, edge, edge, edge, inside, edge, edge, edge, edge, edge, edge},
       false,
       {P, P, P, P, P, P, P, P, P, P, S}},
      {"touch: at once", PassMode::touch, {inside, edge}, false, {P, S}},
      {"ctrl: not without Ctrl", PassMode::ctrl, {edge, edge, edge}, false, {P, P, P}},
      {"ctrl: with Ctrl at once", PassMode::ctrl, {edge}, true, {S}},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.install(c.mode);
    f.desktop.ctrl = c.ctrl;
    std::vector<HookVerdict> verdicts;
    for (Point p : c.moves) verdicts.push_back(f.move(p.x, p.y));
    EXPECT_EQ(verdicts, c.verdicts) << c.name;
    // The last verdict says whether a case crosses, because its list of moves stops at the
    // crossing.
    const bool crossed = c.verdicts.back() == S;
    auto events = f.events();
    EXPECT_EQ(events.size(), crossed ? 1u : 0u) << c.name;
    if (crossed) {
      // Leaving through the right edge enters the peer at its left side, x 0. Both screens are
      // 1080 high, so y stays 540.
      EXPECT_EQ(events.front(), InputEvent(Enter{0, 540})) << c.name;
      EXPECT_EQ(f.cursor(), (std::vector{CursorCommand{Kind::park, kParking}})) << c.name;
      EXPECT_TRUE(f.controlling()) << c.name;
    }
  }
}

// A grab that another program may hold: the test says whether it is free.
struct FakeGrab final : InputGrab {
  bool free = false;
  std::vector<Point> taken;
  int refusals = 0;
  // Records the parking point only when the grab is given; refusals are counted apart, when
  // capture reports one through refused().
  bool take(Point parking) override {
    if (free) taken.push_back(parking);
    return free;
  }
  void refused() override { ++refusals; }
};

// A stretch is a run of moves at the edge. However many of them fail to get the grab, the refusal
// is reported once, and leaving the edge allows the next report.
TEST(InputCapture, NoCrossingWithoutTheGrabAndOneRefusalPerStretch) {
  CaptureFixture f;
  FakeGrab grab;
  f.capture.set_grab(&grab);
  f.install(PassMode::touch);
  // Held by another program: every push passes, nothing goes over, one refusal is said.
  EXPECT_EQ(f.move(1919, 540), HookVerdict::pass);
  EXPECT_EQ(f.move(1919, 541), HookVerdict::pass);
  // Without the grab control never started, so keys still belong to this computer and pass.
  EXPECT_EQ(f.key(0x1E, false, kPress), HookVerdict::pass);
  EXPECT_EQ(f.key(0x1E, false, kRelease), HookVerdict::pass);
  EXPECT_FALSE(f.controlling());
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(grab.refusals, 1);
  // Leaving the edge ends the stretch: the next one is said again.
  f.move(1000, 540);
  f.move(1919, 540);
  EXPECT_EQ(grab.refusals, 2);
  // Free again: the next push takes the grab at the parking point and crosses.
  grab.free = true;
  EXPECT_EQ(f.move(1919, 540), HookVerdict::swallow);
  EXPECT_EQ(grab.taken, (std::vector<Point>{kParking}));
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{Enter{0, 540}}));
  // Lost while controlling: the platform gives control back.
  f.capture.give_back();
  EXPECT_FALSE(f.controlling());
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{Leave{}}));
  // Locals are destroyed in reverse order, so the grab goes before the fixture; detaching it keeps
  // capture from holding a pointer to a dead object.
  f.capture.set_grab(nullptr);
}

// A drag source that holds the pointer and the keyboard (as file managers do) while its files reach
// the strip: its drag is ended with Escape and the crossing waits for the grabs.
TEST(InputCapture, DragFromASourceThatHoldsTheGrabs) {
  // What ends the wait: the source frees the grabs and a retry or a move notices it, the time runs
  // out, or the user lets go of the button.
  enum class Then { freed_then_retried, freed_then_moved, never_freed, button_released };
  struct Case {
    const char* what;
    Then then;
    std::vector<InputEvent> sent;
    int refusals;
  };
  const std::vector<Case> cases = {
      {"let go, found by the next try",
       Then::freed_then_retried,
       {DragOut{{"/home/u/a.txt"}}, Enter{0, 541}},
       0},
      {"let go, found by the next move",
       Then::freed_then_moved,
       {DragOut{{"/home/u/a.txt"}}, Enter{0, 541}},
       0},
      {"held past the wait: refused", Then::never_freed, {}, 1},
      {"button released first: nothing goes", Then::button_released, {}, 0},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    FakeGrab grab;
    f.capture.set_grab(&grab);
    f.install(PassMode::push);
    f.mouse(MouseAction::left_down);
    // The first edge move with the left button down only shows the drop window; the file list set
    // next is found by the move after it.
    f.move(1919, 540);
    f.drop.dropped = std::vector<std::string>{"/home/u/a.txt"};
    // The files are there but the grab is not: the source is told to end its drag, nothing is
    // refused yet.
    EXPECT_EQ(f.move(1919, 541), HookVerdict::pass) << c.what;
    EXPECT_EQ(f.drop.drag_escapes, 1) << c.what;
    EXPECT_EQ(grab.refusals, 0) << c.what;
    // True means the crossing is still waiting and should be tried again; false means it is over,
    // whether it crossed, was refused or was dropped.
    EXPECT_TRUE(f.capture.retry_drag_crossing()) << c.what;
    // Half the wait is still inside the limit. The never_freed case later adds a whole one, which
    // makes one and a half and is past it.
    f.clock.advance(kHeldDragWait / 2);
    EXPECT_TRUE(f.capture.retry_drag_crossing()) << c.what;
    switch (c.then) {
      case Then::freed_then_retried:
        grab.free = true;
        // The retry itself crosses, with no further mouse move, at the height where the files were
        // found: 541.
        EXPECT_FALSE(f.capture.retry_drag_crossing()) << c.what;
        break;
      case Then::freed_then_moved:
        grab.free = true;
        // The move is at y 560, yet the expected Enter is at 541: a waiting crossing keeps the
        // point where the files were found.
        EXPECT_EQ(f.move(1919, 560), HookVerdict::swallow) << c.what;
        break;
      case Then::never_freed:
        f.clock.advance(kHeldDragWait);
        EXPECT_FALSE(f.capture.retry_drag_crossing()) << c.what;
        EXPECT_EQ(f.move(1919, 560), HookVerdict::pass) << c.what;
        break;
      case Then::button_released:
        // The release comes before the grab is freed. The drag is over by then, so a free grab
        // must not start a crossing afterwards.
        f.mouse(MouseAction::left_up);
        grab.free = true;
        EXPECT_FALSE(f.capture.retry_drag_crossing()) << c.what;
        break;
    }
    EXPECT_EQ(f.events(), c.sent) << c.what;
    EXPECT_EQ(f.controlling(), !c.sent.empty()) << c.what;
    EXPECT_EQ(grab.refusals, c.refusals) << c.what;
    EXPECT_EQ(f.drop.drag_escapes, 1) << c.what << ": Escape once";
    EXPECT_FALSE(f.capture.retry_drag_crossing()) << c.what << ": nothing waits any more";
    if (!c.sent.empty()) {
      // The release over there drops the files, as with any drag carried over.
      EXPECT_EQ(f.mouse(MouseAction::left_up), HookVerdict::swallow) << c.what;
      EXPECT_EQ(f.events(), (std::vector<InputEvent>{Button{0, false}})) << c.what;
    }
    f.capture.set_grab(nullptr);
  }
}

TEST(InputCapture, RightOrMiddleButtonHeldNeverCrosses) {
  for (auto [down, up] : {std::pair{MouseAction::right_down, MouseAction::right_up},
                          std::pair{MouseAction::middle_down, MouseAction::middle_up}}) {
    CaptureFixture f;
    f.install(PassMode::touch);
    EXPECT_EQ(f.mouse(down), HookVerdict::pass);
    EXPECT_EQ(f.move(1919, 540), HookVerdict::pass);
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(f.mouse(up), HookVerdict::pass);
    // In touch mode one edge move is enough, so this shows that the held button alone stopped the
    // earlier one.
    EXPECT_EQ(f.move(1919, 540), HookVerdict::swallow);
  }
}

TEST(InputCapture, InjectedInputIsNeverCaptured) {
  CaptureFixture f;
  f.cross_right();
  // Throws away the Enter of the crossing, so the empty check below speaks of the injected input
  // alone.
  f.events();
  EXPECT_EQ(f.capture.mouse_hook({MouseAction::left_down, {}, 0, InputOrigin::injected}),
            HookVerdict::pass);
  EXPECT_EQ(f.capture.keyboard_hook({0x1E, false, kPress, InputOrigin::injected}),
            HookVerdict::pass);
  EXPECT_TRUE(f.events().empty());
}

TEST(InputCapture, DragHandOffAtTheEdge) {
  CaptureFixture f;
  f.install(PassMode::push);
  ASSERT_EQ(f.mouse(MouseAction::left_down), HookVerdict::pass);
  // First move at the edge only shows the border window under the cursor.
  EXPECT_EQ(f.move(1919, 540), HookVerdict::pass);
  // The window is placed round the cursor at (1919, 540): x starts 2 to its left and is 5 wide,
  // and y starts 150 above it and is 300 high.
  EXPECT_EQ(f.drop.shown, (std::vector<Rect>{{1917, 390, 5, 300}}));
  EXPECT_EQ(f.drop.clears, 1);
  // Nothing dropped yet: the window stays.
  EXPECT_EQ(f.move(1919, 541), HookVerdict::pass);
  EXPECT_EQ(f.drop.hides, 0);
  // The move that finds the file list carries it over.
  f.drop.dropped = std::vector<std::string>{"/home/u/a.txt"};
  // In push mode this is only the third edge move. A drag with files crosses as soon as the list
  // is there and does not wait for six.
  EXPECT_EQ(f.move(1919, 541), HookVerdict::swallow);
  EXPECT_EQ(f.drop.hides, 1);
  // The file list goes before the Enter, so the peer knows of the drag by the time the cursor
  // arrives.
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{DragOut{{"/home/u/a.txt"}}, Enter{0, 541}}));
  // The left release over there drops the files and ends the local drag.
  EXPECT_EQ(f.mouse(MouseAction::left_up), HookVerdict::swallow);
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{Button{0, false}}));
  EXPECT_EQ(f.drop.drag_cancels, 1);
}

TEST(InputCapture, DragWindowHidesWhenTheCursorMovesAway) {
  CaptureFixture f;
  f.install(PassMode::push);
  f.mouse(MouseAction::left_down);
  f.move(1919, 540);
  // 1800 is well off the edge at 1919, so the drag counts as staying on this computer and the
  // window goes.
  EXPECT_EQ(f.move(1800, 540), HookVerdict::pass);
  EXPECT_EQ(f.drop.hides, 1);
  EXPECT_TRUE(f.events().empty());
}

// While controlling, the button messages become numbers (0 left, 1 right, 2 middle) and the wheel
// keeps its sign and its 120 per notch. Horizontal turns go in the first field of Scroll and
// vertical ones in the second. Extra buttons are swallowed too, though nothing is sent for them.
TEST(InputCapture, ControlHandlingTurnsMessagesIntoEvents) {
  struct Case {
    const char* name;
    MouseAction action;
    int16_t wheel;
    std::vector<InputEvent> sent;
  };
  const Case cases[] = {
      {"left down", MouseAction::left_down, 0, {Button{0, true}}},
      {"left up", MouseAction::left_up, 0, {Button{0, false}}},
      {"right down", MouseAction::right_down, 0, {Button{1, true}}},
      {"right up", MouseAction::right_up, 0, {Button{1, false}}},
      {"middle down", MouseAction::middle_down, 0, {Button{2, true}}},
      {"middle up", MouseAction::middle_up, 0, {Button{2, false}}},
      {"wheel forward one notch", MouseAction::wheel, 120, {Scroll{0, 120}}},
      {"wheel back", MouseAction::wheel, -240, {Scroll{0, -240}}},
      {"horizontal wheel right", MouseAction::horizontal_wheel, 120, {Scroll{120, 0}}},
      {"extra buttons: nothing", MouseAction::other, 0, {}},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.cross_right();
    f.events();
    EXPECT_EQ(f.mouse(c.action, {}, c.wheel), HookVerdict::swallow) << c.name;
    EXPECT_EQ(f.events(), c.sent) << c.name;
  }
}

TEST(InputCapture, ParksAtTheCentreOfAnOffsetPrimary) {
  CaptureFixture f;
  f.desktop.monitor_list = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  f.desktop.primary = {1920, 0, 1920, 1080};
  f.install(PassMode::touch);
  // The right edge of the whole desktop is 1920 + 1920 - 1 = 3839. Parking follows the primary
  // monitor instead: 1920 + 960 = 2880.
  ASSERT_EQ(f.move(3839, 540), HookVerdict::swallow);
  EXPECT_EQ(f.cursor(), (std::vector{CursorCommand{Kind::park, {2880, 540}}}));
}

TEST(InputCapture, ParkingMoveAndUnchangedPositions) {
  CaptureFixture f;
  f.cross_right();
  f.events();
  f.desktop.cursor = Point{1919, 540};  // parking not taken effect yet
  // A move to exactly the parking point is taken as the parking itself and passes, even if the
  // desktop still reports the old cursor position.
  EXPECT_EQ(f.move(kParking.x, kParking.y), HookVerdict::pass);
  f.desktop.cursor = kParking;
  EXPECT_EQ(f.move(kParking.x, kParking.y), HookVerdict::pass);
  f.desktop.cursor = Point{100, 100};
  // Away from parking, a position equal to the cursor's gives a delta of zero: swallowed, with
  // nothing sent.
  EXPECT_EQ(f.move(100, 100), HookVerdict::swallow);
  // With no known cursor position there is no delta to work out, so the move is swallowed without
  // an event.
  f.desktop.cursor.reset();
  EXPECT_EQ(f.move(5, 5), HookVerdict::swallow);
  EXPECT_TRUE(f.events().empty());
}

TEST(InputCapture, ReturnAfterTheGraceAndPush) {
  CaptureFixture f;
  f.cross_right();  // entered at (0, 540) of the peer
  f.events();
  f.cursor();
  EXPECT_EQ(f.nudge(-5, 0), HookVerdict::swallow);  // within 300 ms: no count
  // The virtual cursor is already at x 0 and stays there, but the delta goes over unclamped as -5.
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{Move{0, 540, -5, 0}}));
  f.clock.advance(300ms);
  f.nudge(-5, 0);
  // After the grace the outward pushes add up: 5 + 5 = 10 is not enough, and the third makes 15
  // and returns. Elsewhere in these tests a single push of 20 or 30 is enough by itself.
  f.nudge(-5, 0);
  EXPECT_TRUE(f.controlling());
  f.nudge(-5, 0);
  EXPECT_FALSE(f.controlling());
  auto events = f.events();
  // Two moves and the Leave: the nudge that brings control back is not sent as a move.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), InputEvent(Leave{}));
  // The cursor comes back 4 pixels inside the edge, 1919 - 4 = 1915, at the height it had on the
  // peer.
  EXPECT_EQ(f.cursor(), (std::vector{CursorCommand{Kind::place, {1915, 540}}}));
}

TEST(InputCapture, ReturnWithTheLeftButtonHeldPullsTheDragBack) {
  CaptureFixture f;
  f.cross_right();
  f.mouse(MouseAction::left_down);
  // Passes the 300 ms grace after the crossing, so the next push counts at once.
  f.clock.advance(1s);
  f.nudge(-20, 0);
  EXPECT_FALSE(f.controlling());
  // The button went down on the peer, so what is being dragged there is asked for before Leave
  // ends control. The channel was not emptied after the crossing, which is why the Enter is listed
  // too.
  EXPECT_EQ(f.events(),
            (std::vector<InputEvent>{Enter{0, 540}, Button{0, true}, DragBackAsk{}, Leave{}}));
  // The left button counts as held here: no crossing until its release drops.
  EXPECT_EQ(f.mouse(MouseAction::left_up), HookVerdict::pass);
  EXPECT_EQ(f.events(), (std::vector<InputEvent>{DragBackDrop{}}));
}

TEST(InputCapture, ApplyingLayoutsWhileControlling) {
  {
    CaptureFixture f;
    f.cross_right();
    f.events();
    f.cursor();
    f.capture.apply_input_layout(InputLayout::none());
    EXPECT_FALSE(f.controlling());
    EXPECT_EQ(f.events(), (std::vector<InputEvent>{Leave{}}));
    // The cursor stays where it was parked, shown again.
    EXPECT_EQ(f.cursor(), (std::vector{CursorCommand{Kind::show, kParking}}));
    EXPECT_TRUE(f.capture.with_state([](const InputState* s) { return !s->layout; }));
  }
  {
    CaptureFixture f;
    f.cross_right();
    f.events();
    // The same peer at another edge is a different crossing, so control ends rather than moving
    // over.
    f.install(PassMode::touch, Edge::left);
    EXPECT_FALSE(f.controlling());
    EXPECT_EQ(f.events(), (std::vector<InputEvent>{Leave{}}));
  }
  {
    CaptureFixture f;
    f.cross_right();
    f.events();
    // Takes the virtual cursor from its entry at (0, 540) to (100, 640), the position the next
    // steps start from.
    f.nudge(100, 100);
    f.install(PassMode::touch, Edge::right);
    EXPECT_TRUE(f.controlling());
    EXPECT_TRUE(f.events().size() == 1);  // the move only
    // Same edge, same computer: control goes on from where the virtual cursor was.
    f.nudge(10, 10);
    // 100 + 10 and 640 + 10: installing the layout again did not reset the virtual cursor.
    EXPECT_EQ(f.events(), (std::vector<InputEvent>{Move{110, 650, 10, 10}}));
    // The peer's monitors shrank: the cursor is brought onto what is left of them.
    f.install(PassMode::touch, Edge::right, false, {{0, 0, 1920, 100}});
    f.nudge(-1, 0);
    // The screen is now 100 high, so y 650 is brought to its last row, 99; x goes from 110 to 109
    // by the nudge.
    EXPECT_EQ(f.events(), (std::vector<InputEvent>{Move{109, 99, -1, 0}}));
    EXPECT_TRUE(f.controlling());
  }
  {
    // The same edge to another computer ends control.
    CaptureFixture f;
    f.cross_right();
    f.events();
    f.install(PassMode::touch, Edge::right, false, {{0, 0, 1920, 1080}}, "quarto");
    EXPECT_FALSE(f.controlling());
    EXPECT_EQ(f.events(), (std::vector<InputEvent>{Leave{}}));
  }
  {
    // Re-applied while controlling, the crossing keeps its monitor: the return comes back to the
    // monitor control left from, not to the first one.
    CaptureFixture f;
    // The second monitor lies left of the first, so the desktop's left edge is at -1920 and the
    // crossing starts on a monitor that is not first in the list.
    f.desktop.monitor_list = {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};
    f.install(PassMode::touch, Edge::left);
    ASSERT_EQ(f.move(-1920, 540), HookVerdict::swallow);
    f.install(PassMode::touch, Edge::left);
    f.clock.advance(1s);
    f.nudge(30, 0);
    EXPECT_FALSE(f.controlling());
    // The left monitor's edge plus 4 pixels: -1920 + 4 = -1916. Returning to the first monitor
    // would give an x near 0 instead.
    EXPECT_EQ(f.cursor().back(), (CursorCommand{Kind::place, {-1916, 540}}));
  }
  {
    CaptureFixture f;
    f.install(PassMode::touch);
    // The crossing uses the position in the hook message, so it works even when the desktop cannot
    // tell where the cursor is.
    f.desktop.cursor.reset();
    f.cross_right();
    f.capture.apply_input_layout(InputLayout::none());
    f.events();
    // Moves after the layout is gone end nothing more and pass.
    EXPECT_EQ(f.move(1919, 540), HookVerdict::pass);
  }
}

// Keys are tracked in held_keys even while control is here, because a later crossing has to know
// which ones were already down.
TEST(KeyboardHook, KeysWhileNotControlling) {
  CaptureFixture f;
  EXPECT_EQ(f.key(0x1E, false, kPress), HookVerdict::pass);
  EXPECT_TRUE(
      f.capture.with_state([](const InputState* s) { return s->held_keys.contains(0x1E); }));
  EXPECT_EQ(f.key(0x1E, false, kRelease), HookVerdict::pass);
  EXPECT_TRUE(f.capture.with_state([](const InputState* s) { return s->held_keys.empty(); }));
  EXPECT_TRUE(f.events().empty());
}

TEST(KeyboardHook, KeysWhileControlling) {
  struct Stroke {
    uint32_t scan;
    bool extended;
    KeyDirection direction;
    HookVerdict verdict;
  };
  // before_crossing is typed while control is still here, and after once the peer has it. Each
  // stroke has its own expected verdict, while sent covers the whole run after the crossing.
  struct Case {
    const char* name;
    std::vector<Stroke> before_crossing;
    std::vector<Stroke> after;
    std::vector<InputEvent> sent;
    bool still_controlling;
  };
  // A key held since before the crossing has its press on this computer. Its repeats are swallowed
  // without being sent, and its release passes so that the key does not stay down here. The next
  // press of the same key is a new one and goes over: Shift, scan code 0x2A, is sent as usage
  // 0xE1.
  const auto P = HookVerdict::pass, S = HookVerdict::swallow;
  // In the Ctrl+Alt+F12 case the F12 press is swallowed and Leave is sent in its place; the three
  // releases then pass, and no key-up events go over. A Ctrl from before the crossing counts for
  // the chord once it repeats, though it is not sent. Scan code 0x11E must not be cut to its low
  // byte, 0x1E, which would type an A on the peer.
  const Case cases[] = {
      {"A press and release go over",
       {},
       {{0x1E, false, kPress, S}, {0x1E, false, kRelease, S}},
       {Key{0x04, true}, Key{0x04, false}},
       true},
      {"Shift held while crossing: repeats not sent, release stays here",
       {{0x2A, false, kPress, P}},
       {{0x2A, false, kPress, S},
        {0x2A, false, kPress, S},
        {0x2A, false, kRelease, P},
        {0x2A, false, kPress, S},
        {0x2A, false, kRelease, S}},
       {Key{0xE1, true}, Key{0xE1, false}},
       true},
      {"Ctrl+Alt+F12 gives control back; F12 is not sent",
       {},
       {{0x1D, false, kPress, S},
        {0x38, false, kPress, S},
        {0x58, false, kPress, S},
        {0x58, false, kRelease, P},
        {0x38, false, kRelease, P},
        {0x1D, false, kRelease, P}},
       {Key{0xE0, true}, Key{0xE2, true}, Leave{}},
       false},
      {"right Ctrl and right Alt count too",
       {},
       {{0x1D, true, kPress, S}, {0x38, true, kPress, S}, {0x58, false, kPress, S}},
       {Key{0xE4, true}, Key{0xE6, true}, Leave{}},
       false},
      {"Ctrl released before F12 does not count",
       {},
       {{0x1D, false, kPress, S},
        {0x1D, false, kRelease, S},
        {0x38, false, kPress, S},
        {0x58, false, kPress, S}},
       {Key{0xE0, true}, Key{0xE0, false}, Key{0xE2, true}, Key{0x45, true}},
       true},
      {"Ctrl held since before the crossing counts once it repeats",
       {{0x1D, false, kPress, P}},
       {{0x1D, false, kPress, S}, {0x38, false, kPress, S}, {0x58, false, kPress, S}},
       {Key{0xE2, true}, Leave{}},
       false},
      {"no usage: swallowed, nothing sent",
       {},
       {{0x59, false, kPress, S}, {0x45, true, kPress, S}},
       {},
       true},
      {"scan code outside 1..255 swallowed",
       {},
       {{0x11E, false, kPress, S}, {0, false, kPress, S}},
       {},
       true},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.install(PassMode::touch);
    for (const auto& s : c.before_crossing) {
      EXPECT_EQ(f.key(s.scan, s.extended, s.direction), s.verdict) << c.name;
    }
    ASSERT_EQ(f.move(1919, 540), HookVerdict::swallow);
    // Drops the Enter, so sent lists key events and the final Leave alone.
    f.events();
    for (size_t i = 0; i < c.after.size(); ++i) {
      const auto& s = c.after[i];
      EXPECT_EQ(f.key(s.scan, s.extended, s.direction), s.verdict) << c.name << ", key " << i;
    }
    EXPECT_EQ(f.events(), c.sent) << c.name;
    EXPECT_EQ(f.controlling(), c.still_controlling) << c.name;
  }
}

TEST(InputCapture, DebugLinesOnlyWhenAskedFor) {
  {
    CaptureFixture f;
    f.install(PassMode::push);
    f.clock.advance(1s);
    f.move(5, 5);
    EXPECT_FALSE(f.channels->debug);
  }
  CaptureFixture f(DebugLines::on);
  // The peer is 2560 wide against 1920 here, which gives the scale of 1.33 expected in the second
  // line.
  f.install(PassMode::push, Edge::left, false, {{0, 0, 2560, 1440}});
  auto lines = f.debug();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("monitores: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("borda Left, tela do outro ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(", escala 1.33, estacionamento (960, 540)")) << lines[1];
  f.move(5, 5);  // not 700 ms yet
  f.clock.advance(701ms);
  f.move(6, 7);
  // Comes right after a reported move, so it falls inside the next 700 ms and adds no line. The
  // one line expected holds the position of the move that found the time gone by, (6, 7).
  f.move(8, 9);
  EXPECT_EQ(f.debug(), (std::vector<std::string>{"cursor em (6, 7), botões 0, destino true"}));
}

TEST(CursorWarp, ParksHidesPlacesAndShowsBalanced) {
  auto [sender, receiver] = mpsc::channel<CursorCommand>();
  fakes::RecordingCursorMover mover;
  // The receiver moves into the thread's lambda, which is mutable so that it can be passed on as a
  // non-const object.
  std::thread warp([&, r = std::move(receiver)]() mutable { run_cursor_warp(r, mover); });
  sender.send({Kind::show, {}});  // not hidden: nothing to show
  sender.send({Kind::park, {960, 540}});
  sender.send({Kind::park, {960, 540}});
  sender.send({Kind::place, {1915, 300}});
  sender.send({Kind::park, {960, 540}});
  { auto closing = std::move(sender); }
  // The loop ends when the sender is gone, so the join returns only after the closing above; once
  // it has, the recorded steps can be read without a race.
  warp.join();
  using Step = fakes::RecordingCursorMover::Step;
  // Hide and show stay paired: the second park warps but does not hide again, place shows the
  // cursor before moving it, and the closing channel shows the cursor that the last park left
  // hidden.
  EXPECT_EQ(mover.steps(), (std::vector<Step>{{Step::Kind::warp, {960, 540}},
                                              {Step::Kind::hide, {}},
                                              {Step::Kind::warp, {960, 540}},
                                              {Step::Kind::show, {}},
                                              {Step::Kind::warp, {1915, 300}},
                                              {Step::Kind::warp, {960, 540}},
                                              {Step::Kind::hide, {}},
                                              {Step::Kind::show, {}}}));
}

// The whole road of a crossing: fake hooks on the controlling side, the forwarding thread with
// its merging, and the controlled side replaying into a recording injector.
struct TwoComputers : CaptureFixture {
  fakes::RecordingInjectSink sink;
  ControlledInput controlled{sink, [] { return Rect{0, 0, 2560, 1440}; }};
  // Not const: a test closes it halfway to act as a controlled computer that stops accepting
  // input.
  InputGate gate{.accepting = true, .placed_computer = true, .translate_for = {}};
  std::vector<InputEvent> forwarded;

  // Runs the forwarding thread over everything queued so far, as one burst.
  void forward() {
    // The channel is filled and its sender closed before the forwarder starts, so the run ends by
    // itself on this thread, and moves next to each other are there to be merged.
    auto [sender, receiver] = mpsc::channel<InputEvent>();
    for (auto& event : events()) sender.send(std::move(event));
    { auto closing = std::move(sender); }
    run_input_forwarder(receiver, [&](InputEvent event) {
      // The event is noted before it is replayed, so forwarded also holds those the controlled
      // side turns down.
      forwarded.push_back(event);
      (void)controlled.handle_input(event, gate);
    });
  }
};

TEST(InputCaptureScript, CrossingReachesTheControlledComputer) {
  TwoComputers t;
  t.install(PassMode::touch, Edge::right, false, {{0, 0, 2560, 1440}});
  ASSERT_EQ(t.move(1919, 540), HookVerdict::swallow);
  t.nudge(10, 0);
  t.nudge(10, 5);
  t.nudge(10, 5);
  t.mouse(MouseAction::left_down);
  t.mouse(MouseAction::left_up);
  t.key(0x1E, false, kPress);
  t.key(0x1E, false, kRelease);
  t.mouse(MouseAction::wheel, {}, 120);
  t.key(0x1D, false, kPress);
  t.key(0x38, false, kPress);
  t.key(0x58, false, kPress);  // Ctrl+Alt+F12
  t.forward();

  const double scale = 2560.0 / 1920;
  // Maps rows 0 to 1079 onto rows 0 to 1439: 540 / 1079 * 1439 is about 720.17.
  const double entry_y = 540.0 / 1079 * 1439;
  ASSERT_EQ(t.forwarded.size(), 10u);
  // The three queued moves arrive as one: the last position and the summed scaled deltas.
  const auto* merged = std::get_if<Move>(&t.forwarded[1]);
  ASSERT_NE(merged, nullptr);
  // The deltas are 10 + 10 + 10 = 30 across and 0 + 5 + 5 = 10 down. Scaled by 1.333 they become
  // 40 and 13.33, so y ends near 733.5.
  EXPECT_NEAR(merged->x, 30 * scale, 1e-9);
  EXPECT_NEAR(merged->y, entry_y + 10 * scale, 1e-9);
  EXPECT_NEAR(merged->dx, 30 * scale, 1e-9);
  EXPECT_NEAR(merged->dy, 10 * scale, 1e-9);
  // The merged move has just been checked with a tolerance; a blank one takes its place so that
  // the whole list can be compared exactly.
  t.forwarded[1] = Move{};
  EXPECT_EQ(t.forwarded,
            (std::vector<InputEvent>{Enter{0, entry_y}, Move{}, Button{0, true}, Button{0, false},
                                     Key{0x04, true}, Key{0x04, false}, Scroll{0, 120},
                                     Key{0xE0, true}, Key{0xE2, true}, Leave{}}));
  std::vector<std::string> replayed;
  for (const auto& action : t.sink.actions) replayed.push_back(fakes::injected_text(action));
  // The absolute values come from the unrounded position on a 0 to 65535 range: 720.17 * 65535 /
  // 1439 is 32798, while the rounded 720 would give 32790. The last two lines have no key event
  // behind them: Leave makes the controlled side release the Ctrl and Alt it still holds.
  EXPECT_EQ(replayed,
            (std::vector<std::string>{
                "move (0, 720) abs (0, 32798)", "move (40, 734) abs (1024, 33405)", "button 0 down",
                "button 0 up", "key 0x1e down", "key 0x1e up", "wheel v 120", "key 0x1d down",
                "key 0x38 down", "key 0x1d up", "key 0x38 up"}));
  EXPECT_TRUE(t.sink.still_down().empty());
  EXPECT_FALSE(t.controlled.entered());
}

TEST(InputCaptureScript, PauseMidControlLeavesNothingHeld) {
  TwoComputers t;
  t.cross_right();
  t.key(0x2A, false, kPress);  // Shift down over there
  t.mouse(MouseAction::right_down);
  t.forward();
  // The starting point for the pause: the peer really does hold a button and a key, so the empty
  // lists further down mean they were released.
  ASSERT_EQ(t.sink.still_down(), (std::vector<std::string>{"button 1", "key 0x2a"}));
  // Input sharing is paused on the controlled computer; the controller keeps sending, then
  // gives control back.
  t.gate.accepting = false;
  t.key(0x1E, false, kPress);
  t.nudge(5, 5);
  t.forward();
  // With the gate closed, the next events release what was held, and the new press of 0x1E is not
  // replayed.
  EXPECT_TRUE(t.sink.still_down().empty());
  t.capture.apply_input_layout(InputLayout::none());
  t.forward();
  // Leave still goes over during the pause, so the controlled side does not stay entered.
  EXPECT_EQ(t.forwarded.back(), InputEvent(Leave{}));
  EXPECT_TRUE(t.sink.still_down().empty());
  EXPECT_FALSE(t.controlled.entered());
}

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// The hook thread, a thread installing layouts and the forwarding thread run at once; every
// Enter is matched by a Leave and the controlled side ends with nothing held.
TEST(InputCaptureThreads, HooksLayoutsAndForwardingTogether) {
  ManualClock clock;
  fakes::FakeCaptureDesktop desktop;
  fakes::FakeDropWindow drop;
  InputCapture capture{desktop, drop, clock};
  CaptureChannels channels = capture.start({});
  InputLayout layout;
  layout.mode = PassMode::touch;
  layout.remote_monitors = {{0, 0, 1920, 1080}};
  capture.apply_input_layout(layout);

  fakes::RecordingInjectSink sink;
  ControlledInput controlled{sink, [] { return Rect{0, 0, 1920, 1080}; }};
  const InputGate gate{.accepting = true, .placed_computer = true, .translate_for = {}};
  // Plain ints are enough: the forwarding thread alone changes them, and this one reads them after
  // the join.
  int enters = 0, leaves = 0;
  std::thread forwarder([&] {
    run_input_forwarder(channels.events, [&](InputEvent event) {
      enters += std::holds_alternative<Enter>(event);
      leaves += std::holds_alternative<Leave>(event);
      (void)controlled.handle_input(event, gate);
    });
  });
  std::thread installer([&] {
    for (int i = 0; i < 200; ++i) {
      // Control is cut off on i = 0, 3, 6 and so on. The last pass, i = 199, leaves a remainder of
      // 1 and so installs the layout.
      capture.apply_input_layout(i % 3 == 0 ? InputLayout::none() : layout);
    }
  });
  // The desktop fake is read only from this thread while it runs hooks; layouts read it too, so
  // its values stay fixed.
  for (int i = 0; i < 2000; ++i) {
    (void)capture.mouse_hook({MouseAction::move, {1919, 540}, 0, InputOrigin::device});
    (void)capture.keyboard_hook({0x1E, false, KeyDirection::press, InputOrigin::device});
    (void)capture.mouse_hook({MouseAction::move, {970, 545}, 0, InputOrigin::device});
    (void)capture.keyboard_hook({0x1E, false, KeyDirection::release, InputOrigin::device});
  }
  // Must come before the layout is removed for good; otherwise the installer could put one back
  // after it.
  installer.join();
  // Ends any control still going on, so that the last Enter gets its Leave before the channel is
  // replaced.
  capture.apply_input_layout(InputLayout::none());
  // A fresh start replaces the state and its senders: the old channel drains and disconnects,
  // which ends the forwarding thread.
  CaptureChannels replaced = capture.start({});
  // Returns only because the old senders are gone; while one lived, the forwarder would wait for
  // more events.
  forwarder.join();
  EXPECT_EQ(enters, leaves);
  // Without a single crossing the equality above would hold as 0 and 0 and show nothing.
  EXPECT_GT(enters, 0);
  EXPECT_TRUE(sink.still_down().empty());
}

}  // namespace
}  // namespace tovra
