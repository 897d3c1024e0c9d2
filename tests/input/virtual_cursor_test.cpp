/*
 * Moves the cursor that stands for the pointer on a peer's monitors and checks when pushing it
 * back against the shared edge returns control, and where the local cursor then lands. The tests
 * build a LayoutState, set the cursor in it directly and pass explicit times, so no real clock is
 * involved. move_virtual_cursor updates the cursor and the push total in that state, which makes
 * the order of steps matter. return_point works from the same state and the link between the
 * screens.
 */
#include <gtest/gtest.h>

#include "input/virtual_cursor.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
// The moment of crossing in every layout built here; step times are counted from it.
const auto kStart = Clock::Steady::time_point{} + 100s;

LayoutState peer_layout(Edge edge, std::vector<Rect> remote, Rect crossing = {0, 0, 1920, 1080}) {
  LayoutState layout = build_input_layout(edge, std::vector{crossing}, remote, 1.0, kStart);
  layout.crossing_monitor = crossing;
  return layout;
}

// The push is the total expected in the layout after the step, not what the step adds.
struct PushStep {
  Clock::Steady::duration after_crossing;
  int32_t dx;
  CursorStep result;
  double push;
};

// Peer to the left: its right side faces this computer, so pushing right returns.
TEST(VirtualCursor, ReturnPushCountsAndResets) {
  struct Case {
    const char* name;
    std::vector<PushStep> steps;
  };
  const CursorMove at_edge{1919, 500, 5, 0};
  // Only movement beyond the last column counts. After the move back to 1918, a move of 5 aims at
  // 1923 and is stopped at 1919, so it adds 4; then 9, and 14 returns control. Pushes start to
  // count at exactly 300 ms, and a total of 10 is not yet enough.
  const Case cases[] = {
      {"within 300 ms pushes never count",
       {{100ms, 5, at_edge, 0},
        {200ms, 5, at_edge, 0},
        {299ms, 5, at_edge, 0},
        {299ms, 50, CursorMove{1919, 500, 50, 0}, 0}}},
      {"after 300 ms: 5, 10, then 15 returns",
       {{300ms, 5, at_edge, 5}, {310ms, 5, at_edge, 10}, {320ms, 5, CursorReturn{{4, 500}}, 15}}},
      {"a move back starts again from 0",
       {{400ms, 5, at_edge, 5},
        {410ms, 5, at_edge, 10},
        {420ms, -1, CursorMove{1918, 500, -1, 0}, 0},
        {430ms, 5, CursorMove{1919, 500, 5, 0}, 4},
        {440ms, 5, at_edge, 9},
        {450ms, 5, CursorReturn{{4, 500}}, 14}}},
      {"a move along the edge resets too",
       {{400ms, 5, at_edge, 5}, {410ms, 0, CursorMove{1919, 500, 0, 0}, 0}}},
  };
  for (const auto& c : cases) {
    LayoutState layout = peer_layout(Edge::left, {{0, 0, 1920, 1080}});
    layout.cursor_x = 1919;
    layout.cursor_y = 500;
    // The steps share one layout, so the push total and the cursor carry over from one to the
    // next.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const PushStep& step = c.steps[i];
      auto result = move_virtual_cursor(layout, step.dx, 0, kStart + step.after_crossing);
      EXPECT_EQ(result, step.result) << c.name << ", step " << i;
      EXPECT_DOUBLE_EQ(layout.push, step.push) << c.name << ", step " << i;
    }
  }
}

TEST(VirtualCursor, ConfinedToThePeersMonitors) {
  struct Case {
    const char* name;
    std::vector<Rect> remote;
    PointF from;
    int32_t dx, dy;
    double scale;
    CursorMove result;
  };
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 200, 1280, 1024}};
  // Each axis is tried in turn. From (1919, 100), x = 1929 would lie above the second monitor,
  // which starts at y = 200, so x stays; at y = 500 the same move goes through. The reported delta
  // is the scaled one, 10 * 1.5 = 15, even when the cursor is stopped.
  const Case cases[] = {
      {"gap above the second monitor: x kept on the first",
       two,
       {1919, 100},
       10,
       0,
       1,
       {1919, 100, 10, 0}},
      {"into the second monitor where it exists", two, {1919, 500}, 10, 0, 1, {1929, 500, 10, 0}},
      {"down out of the first clamps y", two, {100, 1070}, 0, 50, 1, {100, 1079, 0, 50}},
      {"the scaled delta is reported, not the distance moved",
       two,
       {1000, 500},
       10,
       -4,
       1.5,
       {1015, 494, 15, -6}},
      {"corner: x first, then y", {{0, 0, 100, 100}}, {50, 50}, 500, 500, 1, {99, 99, 500, 500}},
  };
  for (const auto& c : cases) {
    LayoutState layout = peer_layout(Edge::right, c.remote);
    layout.scale = c.scale;
    layout.cursor_x = c.from.x;
    layout.cursor_y = c.from.y;
    EXPECT_EQ(move_virtual_cursor(layout, c.dx, c.dy, kStart), CursorStep{c.result}) << c.name;
  }
}

// The return lands on the crossing monitor, 4 px inside the edge control left by.
TEST(VirtualCursor, ReturnPoints) {
  struct Case {
    const char* name;
    Edge edge;
    EdgeLink link;
    std::vector<Rect> remote;
    Rect crossing;
    PointF cursor;
    Point back;
  };
  const std::vector<Rect> peer{{0, 0, 2560, 1440}};
  const Rect main{0, 0, 1920, 1080};
  // An aligned link adds its y to the cursor's, 900 - 180 = 720, and clamps to the crossing
  // monitor. A whole edge maps by proportion: 1279.5, the middle of 0..2559, lands at 960. Across
  // the edge the result is always 4 px in from the last pixel, as in 1919 - 4 = 1915, whatever the
  // link's x.
  const Case cases[] = {
      {"right, aligned",
       Edge::right,
       {EdgeLinkKind::aligned, 1943.04, 0, 0, 1079},
       peer,
       main,
       {0, 700.4},
       {1915, 700}},
      {"right, aligned, below the local monitor clamps",
       Edge::right,
       {EdgeLinkKind::aligned, 1943.04, 0, 0, 1079},
       peer,
       main,
       {0, 1400},
       {1915, 1079}},
      {"left, aligned with an offset",
       Edge::left,
       {EdgeLinkKind::aligned, -2583.04, -180, 0, 1079},
       peer,
       main,
       {2559, 900},
       {4, 720}},
      {"top, whole edge maps proportionally", Edge::top, {}, peer, main, {1279.5, 0}, {960, 4}},
      {"bottom, whole edge, second monitor",
       Edge::bottom,
       {},
       peer,
       {1920, 0, 1280, 1024},
       {2559, 1439},
       {3199, 1019}},
      {"absurd link position stays on the monitor",
       Edge::right,
       {EdgeLinkKind::aligned, 1e300, -1e300, 0, 1079},
       peer,
       main,
       {5, 5},
       {1915, 0}},
  };
  for (const auto& c : cases) {
    LayoutState layout = peer_layout(c.edge, c.remote, c.crossing);
    // Set after building, because build_input_layout gives a whole-edge link; the rows with {}
    // keep that kind.
    layout.link = c.link;
    layout.cursor_x = c.cursor.x;
    layout.cursor_y = c.cursor.y;
    EXPECT_EQ(return_point(layout), c.back) << c.name;
  }
}

}  // namespace
}  // namespace tovra
