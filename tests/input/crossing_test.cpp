/*
 * Checks when a cursor position at a screen edge passes to the other computer and at which point
 * it enters there. A layout is built from local and remote monitors, given a link and a corner
 * setting, and handed to edge_crossing, which returns the entry point or nothing. A crossing also
 * updates the layout itself (cursor, time, monitor and push), so the tests look at both the result
 * and the changed state.
 */
#include <gtest/gtest.h>

#include "input/crossing.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
// Fixed instants instead of the real clock. The two differ, so crossed_at shows whether a crossing
// was recorded or the install time was left alone.
const auto kInstalled = Clock::Steady::time_point{} + 10s;
const auto kNow = kInstalled + 2s;
const Rect kMain{0, 0, 1920, 1080};

struct Case {
  const char* name;
  std::vector<Rect> local;
  std::vector<Rect> remote;
  Edge edge;
  EdgeLink link;
  bool corners;
  Point at;
  // Empty means that the crossing must be refused.
  std::optional<PointF> entry;
};

TEST(EdgeCrossing, WhereTheCursorMayPassAndWhereItEnters) {
  const std::vector<Rect> peer{{0, 0, 2560, 1440}};
  // The default link uses the whole edge and scales the position: row 540 of 0..1079 enters at 540
  // / 1079 * 1439, about row 720.2 of the peer's 0..1439.
  const EdgeLink whole{};
  // An aligned link keeps pixels one to one and limits the crossing to a span of the edge: row 299
  // is refused, row 700 still crosses.
  const EdgeLink span300{EdgeLinkKind::aligned, 1943.04, 0, 300, 700};
  const std::vector<Rect> side_by_side{kMain, {1920, 0, 1920, 1080}};
  // Aligned rows subtract the link's offset along the edge: 100 - (-180) gives 280 on the left,
  // 100 - (-320) gives 420 at the bottom. With corners on, 48 rows at each end are refused, so 48
  // and 1079 - 48 = 1031 are the first and last to cross. In the gap case the proportional entry
  // is (3199, 0), but the monitor in that column starts at y 200, so the entry moves down to it.
  const Case cases[] = {
      {"not at the edge", {kMain}, peer, Edge::right, whole, false, {1918, 540}, {}},
      {"right edge, whole: proportional row",
       {kMain},
       peer,
       Edge::right,
       whole,
       false,
       {1919, 540},
       PointF{0, 540.0 / 1079 * 1439}},
      {"beyond the edge counts", {kMain}, peer, Edge::right, whole, false, {2500, 0}, PointF{0, 0}},
      {"pixel beyond lies on a second monitor",
       side_by_side,
       peer,
       Edge::right,
       whole,
       false,
       {1919, 540},
       {}},
      {"far edge of the second monitor",
       side_by_side,
       peer,
       Edge::right,
       whole,
       false,
       {3839, 1079},
       PointF{0, 1439}},
      {"corners: y 47 refused", {kMain}, peer, Edge::right, whole, true, {1919, 47}, {}},
      {"corners: y 48 crosses",
       {kMain},
       peer,
       Edge::right,
       whole,
       true,
       {1919, 48},
       PointF{0, 48.0 / 1079 * 1439}},
      {"corners: y 1031 crosses",
       {kMain},
       peer,
       Edge::right,
       whole,
       true,
       {1919, 1031},
       PointF{0, 1031.0 / 1079 * 1439}},
      {"corners: y 1032 refused", {kMain}, peer, Edge::right, whole, true, {1919, 1032}, {}},
      {"span 300..700: 299 refused", {kMain}, peer, Edge::right, span300, false, {1919, 299}, {}},
      {"span 300..700: 700 crosses one to one",
       {kMain},
       peer,
       Edge::right,
       span300,
       false,
       {1919, 700},
       PointF{0, 700}},
      {"left edge enters at the peer's right side",
       {kMain},
       peer,
       Edge::left,
       {EdgeLinkKind::aligned, -2583.04, -180, 0, 1079},
       false,
       {0, 100},
       PointF{2559, 280}},
      {"top edge enters at the peer's bottom",
       {kMain},
       peer,
       Edge::top,
       whole,
       false,
       {1919, 0},
       PointF{2559, 1439}},
      {"bottom edge, aligned",
       {kMain},
       peer,
       Edge::bottom,
       {EdgeLinkKind::aligned, -320, 1103.04, 0, 1919},
       false,
       {100, 1079},
       PointF{420, 0}},
      {"entry moved onto a real monitor across a gap",
       {kMain},
       {{0, 0, 1920, 1080}, {1920, 200, 1280, 1024}},
       Edge::left,
       whole,
       false,
       {0, 0},
       PointF{3199, 200}},
      {"aligned entry outside the peer's box is clamped",
       {kMain},
       peer,
       Edge::right,
       {EdgeLinkKind::aligned, 1943.04, -1e12, 0, 1079},
       false,
       {1919, 10},
       PointF{0, 1439}},
  };
  for (const auto& c : cases) {
    LayoutState layout = build_input_layout(c.edge, c.local, c.remote, 1.0, kInstalled);
    // build_input_layout takes neither setting, so both are put in place before the crossing is
    // tried.
    layout.link = c.link;
    layout.corners = c.corners;
    auto entry = edge_crossing(layout, c.at, kNow);
    // Must stop the test on a mismatch, because both optionals are dereferenced further down.
    ASSERT_EQ(entry.has_value(), c.entry.has_value()) << c.name;
    if (!entry) {
      EXPECT_EQ(layout.crossed_at, kInstalled) << c.name << ": a refusal records nothing";
      continue;
    }
    // The tolerance allows for rounding in the scaled positions. The layout's cursor is compared
    // exactly, since it has to be the very point that was returned.
    EXPECT_NEAR(entry->x, c.entry->x, 1e-9) << c.name;
    EXPECT_NEAR(entry->y, c.entry->y, 1e-9) << c.name;
    EXPECT_EQ(layout.cursor_x, entry->x) << c.name;
    EXPECT_EQ(layout.cursor_y, entry->y) << c.name;
    EXPECT_EQ(layout.crossed_at, kNow) << c.name;
    EXPECT_EQ(layout.push, 0) << c.name;
  }
}

TEST(EdgeCrossing, RecordsTheCrossingMonitor) {
  std::vector<Rect> local{kMain, {1920, 0, 1920, 1080}};
  LayoutState layout =
      build_input_layout(Edge::right, local, std::vector<Rect>{kMain}, 1.0, kInstalled);
  // A value other than zero, so that the check below proves the crossing resets it.
  layout.push = 7;
  ASSERT_TRUE(edge_crossing(layout, {3839, 5}, kNow));
  EXPECT_EQ(layout.crossing_monitor, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(layout.push, 0);
  LayoutState empty = build_input_layout(Edge::right, {}, std::vector<Rect>{kMain}, 1.0, kNow);
  // Cleared after building, so the list is empty whatever the builder put there. Without a local
  // monitor there is no edge to cross.
  empty.local_monitors.clear();
  EXPECT_FALSE(edge_crossing(empty, {1919, 5}, kNow));
}

}  // namespace
}  // namespace tovra
