/*
 * Checks the geometry and settings behind crossing to a peer: where its screens sit against a
 * local edge, the monitor list and bounds taken from its report, the default pointer scale and the
 * point where the hidden cursor rests. The tests mostly walk tables of cases, passing the case
 * name or value along so that a failure names its row. Nothing is shared between tests but one
 * constant monitor. Expected spans and bounds name the last pixel inside, so a 1080 px side runs 0
 * to 1079.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/layout.h"

namespace tovra {
namespace {

// The local screen in nearly every case; spans along its left and right edges run over 0..1079,
// along its top and bottom over 0..1919.
const Rect kFullHd{0, 0, 1920, 1080};

// The x and y are the expected top-left of the peer's screens in local coordinates. The span is
// the stretch of the local edge that leads to them, both ends included: rows on a left or right
// edge, columns on a top or bottom one. A usable position replaces both offset and gap.
struct PlacementCase {
  const char* name;
  std::vector<Rect> local;
  std::vector<Rect> remote;
  Edge edge;
  double offset;
  std::optional<PlacementPosition> position;
  double x, y;
  int32_t span_lo, span_hi;
};

TEST(PlaceRemoteScreens, OriginsGapsAndSpans) {
  // The same 23.04 px gap appears on all four sides: 1920 + 23.04 to the right, -2560 - 23.04 to
  // the left, -720 - 23.04 above, 1080 + 23.04 below. The offset multiplies the difference in
  // length along the edge: (1080 - 1440) * 0.5 = -180. A position is a fraction of the local size,
  // so 2.0 gives y = 2 * 1080 = 2160. When the overlap is shorter than 162 px the span grows to
  // that length and stays on the edge, as in 918..1079.
  const PlacementCase cases[] = {
      {"right, offset 0: gap 23.04",
       {kFullHd},
       {{0, 0, 2560, 1440}},
       Edge::right,
       0,
       {},
       1943.04,
       0,
       0,
       1079},
      {"left, offset 0.5: centred",
       {kFullHd},
       {{0, 0, 2560, 1440}},
       Edge::left,
       0.5,
       {},
       -2583.04,
       -180,
       0,
       1079},
      {"top, offset 1: right sides aligned",
       {kFullHd},
       {{0, 0, 1280, 720}},
       Edge::top,
       1,
       {},
       640,
       -743.04,
       640,
       1919},
      {"bottom, offset 0",
       {kFullHd},
       {{0, 0, 1280, 720}},
       Edge::bottom,
       0,
       {},
       0,
       1103.04,
       0,
       1279},
      {"position far below: 162 px window at the bottom end",
       {kFullHd},
       {{0, 0, 1920, 1080}},
       Edge::right,
       0,
       PlacementPosition{1.0, 2.0},
       1920,
       2160,
       918,
       1079},
      {"position ignores the offset and the gap",
       {kFullHd},
       {{0, 0, 1920, 1080}},
       Edge::right,
       0.7,
       PlacementPosition{1.0, 0.25},
       1920,
       270,
       270,
       1079},
      {"short overlap grows to the least span",
       {kFullHd},
       {{0, 0, 800, 100}},
       Edge::right,
       0,
       {},
       1943.04,
       0,
       0,
       161},
      {"offset outside 0..1 used unchanged",
       {kFullHd},
       {{0, 0, 1920, 540}},
       Edge::right,
       2.0,
       {},
       1943.04,
       1080,
       918,
       1079},
      {"non-finite offset counts as 0",
       {kFullHd},
       {{0, 0, 1920, 540}},
       Edge::right,
       NAN,
       {},
       1943.04,
       0,
       0,
       539},
      {"non-finite position counts as none",
       {kFullHd},
       {{0, 0, 2560, 1440}},
       Edge::right,
       0,
       PlacementPosition{INFINITY, 0},
       1943.04,
       0,
       0,
       1079},
  };
  for (const auto& c : cases) {
    auto link = place_remote_screens(c.local, c.remote, c.edge, c.offset, c.position);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(link) << c.name;
    EXPECT_EQ(link->kind, EdgeLinkKind::aligned) << c.name;
    EXPECT_NEAR(link->x, c.x, 1e-9) << c.name;
    EXPECT_NEAR(link->y, c.y, 1e-9) << c.name;
    EXPECT_EQ(link->span_lo, c.span_lo) << c.name;
    EXPECT_EQ(link->span_hi, c.span_hi) << c.name;
  }
}

// Either list being empty is enough to give no link, so callers must test the result before using
// it.
TEST(PlaceRemoteScreens, EmptyListsGiveNone) {
  EXPECT_FALSE(place_remote_screens({}, std::vector{kFullHd}, Edge::right, 0, {}));
  EXPECT_FALSE(place_remote_screens(std::vector{kFullHd}, {}, Edge::right, 0, {}));
}

// Rectangles a peer may report at the limits of 32 bits: the boxes are summed without overflow
// and the span saturates.
TEST(PlaceRemoteScreens, ExtremeRectanglesStayDefined) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t min = std::numeric_limits<int32_t>::min();
  // The far side of the first rectangle lies near 2 * max, beyond 32 bits, and the second starts
  // at the lowest value, so the box around both is wider than an int32_t can hold.
  std::vector<Rect> remote{{max, max, max, max}, {min, min, max, max}};
  auto link = place_remote_screens(std::vector{kFullHd}, remote, Edge::right, 0.5, {});
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::isfinite(link->x) && std::isfinite(link->y));
  EXPECT_LE(link->span_lo, link->span_hi);
  // The span of the bottom edge runs along x, so a position far to the right leaves the last 162
  // columns, 1758..1919. Converting 1e300 to an integer before clamping would be undefined.
  auto far = place_remote_screens(std::vector{kFullHd}, std::vector{kFullHd}, Edge::bottom, 0,
                                  PlacementPosition{1e300, 1e300});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->span_lo, 1920 - 162);
  EXPECT_EQ(far->span_hi, 1919);
}

TEST(BuildInputLayout, FiltersThinMonitorsAndSetsBounds) {
  const auto now = Clock::Steady::time_point{} + std::chrono::seconds(5);
  struct Case {
    const char* name;
    std::vector<Rect> local, remote;
    std::vector<Rect> kept;
    double min_x, min_y, max_x, max_y;
    Rect crossing;
  };
  // Monitors 1 px wide are left out; if none remains, a single 2x2 one at the origin stands in, so
  // the bounds are never empty. The maximum is the last pixel inside: 1920 + 1280 - 1 = 3199 and
  // 200 + 1024 - 1 = 1223. The crossing monitor starts as the first local one, or 1x1 at the
  // origin when there is none.
  const Case cases[] = {
      {"all 1 px wide: one 2x2 monitor",
       {kFullHd},
       {{0, 0, 1, 900}, {5, 5, 1, 1}},
       {{0, 0, 2, 2}},
       0,
       0,
       1,
       1,
       kFullHd},
      {"two monitors, a thin one dropped",
       {},
       {{0, 0, 1920, 1080}, {1920, 0, 1, 5}, {1920, 200, 1280, 1024}},
       {{0, 0, 1920, 1080}, {1920, 200, 1280, 1024}},
       0,
       0,
       3199,
       1223,
       {0, 0, 1, 1}},
      {"negative origins",
       {{-1920, 0, 1920, 1080}, kFullHd},
       {{-100, -50, 100, 50}},
       {{-100, -50, 100, 50}},
       -100,
       -50,
       -1,
       -1,
       {-1920, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    LayoutState layout = build_input_layout(Edge::top, c.local, c.remote, 1.25, now);
    EXPECT_EQ(layout.remote_monitors, c.kept) << c.name;
    EXPECT_EQ(layout.remote_min_x, c.min_x) << c.name;
    EXPECT_EQ(layout.remote_min_y, c.min_y) << c.name;
    EXPECT_EQ(layout.remote_max_x, c.max_x) << c.name;
    EXPECT_EQ(layout.remote_max_y, c.max_y) << c.name;
    EXPECT_EQ(layout.crossing_monitor, c.crossing) << c.name;
    // A newly built layout links the whole edge and leaves corners off; edge, scale and time are
    // taken over as passed.
    EXPECT_EQ(layout.link.kind, EdgeLinkKind::whole_edge) << c.name;
    EXPECT_FALSE(layout.corners) << c.name;
    EXPECT_EQ(layout.edge, Edge::top) << c.name;
    EXPECT_EQ(layout.scale, 1.25) << c.name;
    EXPECT_EQ(layout.crossed_at, now) << c.name;
  }
}

TEST(BuildInputLayout, KeepsAtMostTheFirstMonitorsAPeerReports) {
  std::vector<Rect> remote;
  // The monitors stand side by side, so the right bound shows how many were kept: number i ends at
  // i * 100 + 99, and the last of N kept ones at N * 100 - 1.
  for (int32_t i = 0; i < 1000; ++i) remote.push_back({i * 100, 0, 100, 100});
  LayoutState layout = build_input_layout(Edge::right, std::vector{kFullHd}, remote, 1, {});
  ASSERT_EQ(layout.remote_monitors.size(), kMaxRemoteMonitors);
  EXPECT_EQ(layout.remote_monitors.back(), remote[kMaxRemoteMonitors - 1]);
  EXPECT_EQ(layout.remote_max_x, kMaxRemoteMonitors * 100.0 - 1);
}

TEST(MouseScale, DefaultsOverridesAndRefusals) {
  struct Case {
    const char* name;
    std::vector<Rect> remote;
    int32_t primary_width;
    std::optional<std::string_view> text;
    double scale;
  };
  // The default is the first remote width divided by the primary width, held within 0.4..1.5: 3840
  // / 1920 = 2.0 becomes 1.5. A text replaces it only if the whole of it parses as a finite number
  // above zero, and is then held within the wider kMinMouseScale..kMaxMouseScale. Refused text
  // falls back to the default, which is why "2.5x" gives 1.5 for a 3840 px peer but "nan" gives
  // 1.0 for a 1920 px one.
  const Case cases[] = {
      {"3840 on 1920: 2.0 clamped", {{0, 0, 3840, 2160}}, 1920, {}, 1.5},
      {"1280 on 3840: 0.333 clamped", {{0, 0, 1280, 720}}, 3840, {}, 0.4},
      {"2560 on 1920", {{0, 0, 2560, 1440}}, 1920, {}, 2560.0 / 1920},
      {"no remote monitor: 1", {}, 1920, {}, 1.0},
      {"first monitor as handed over, even a thin one",
       {{0, 0, 1, 1}, {0, 0, 1920, 1080}},
       1920,
       {},
       0.4},
      {"primary narrower than 2 px", {{0, 0, 1, 1}}, 0, {}, 1.0},
      {"set by hand beyond the default clamp", {{0, 0, 1920, 1080}}, 1920, "2.5", 2.5},
      {"set by hand with a sign", {{0, 0, 1920, 1080}}, 1920, "+0.75", 0.75},
      {"not a number", {{0, 0, 3840, 1080}}, 1920, "fast", 1.5},
      {"trailing text", {{0, 0, 3840, 1080}}, 1920, "2.5x", 1.5},
      {"empty", {{0, 0, 3840, 1080}}, 1920, "", 1.5},
      {"NaN refused", {{0, 0, 1920, 1080}}, 1920, "nan", 1.0},
      {"infinity refused", {{0, 0, 1920, 1080}}, 1920, "inf", 1.0},
      {"zero refused", {{0, 0, 1920, 1080}}, 1920, "0", 1.0},
      {"negative refused", {{0, 0, 1920, 1080}}, 1920, "-2", 1.0},
      {"huge clamped", {{0, 0, 1920, 1080}}, 1920, "1e300", kMaxMouseScale},
      {"tiny clamped", {{0, 0, 1920, 1080}}, 1920, "1e-300", kMinMouseScale},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(mouse_scale(c.remote, c.primary_width, c.text), c.scale) << c.name;
  }
}

// Half of an odd size rounds down, 1365 / 2 to 682, which keeps the point inside even a 1x1
// monitor. The monitor's origin is added, so the result is in desktop coordinates: 1920 + 960 =
// 2880.
TEST(ParkingPoint, CentreOfThePrimaryInDesktopPixels) {
  struct Case {
    Rect primary;
    Point parking;
  } cases[] = {
      {{0, 0, 1365, 767}, {682, 383}},
      {{0, 0, 1920, 1080}, {960, 540}},
      {{0, 0, 1, 1}, {0, 0}},
      // A primary right of another monitor, and one left of the desktop's origin.
      {{1920, 0, 1920, 1080}, {2880, 540}},
      {{-1280, 200, 1280, 1024}, {-640, 712}},
  };
  for (const Case& c : cases) EXPECT_EQ(parking_point(c.primary), c.parking) << c.primary.x;
}

TEST(MonitorsBounds, BoundingRectangle) {
  std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  // The top comes from the second monitor and the bottom from the first: -200 to 1080 is 1280
  // high, more than either monitor.
  EXPECT_EQ(monitors_bounds(monitors), (Rect{0, -200, 3200, 1280}));
  EXPECT_FALSE(monitors_bounds({}));
  const int32_t max = std::numeric_limits<int32_t>::max();
  std::vector<Rect> wide{{max, 0, max, 1}, {0, 0, 1, 1}};
  // The true width is 2 * max, which does not fit, so it saturates at max.
  EXPECT_EQ(monitors_bounds(wide), (Rect{0, 0, max, 1}));
}

}  // namespace
}  // namespace tovra
