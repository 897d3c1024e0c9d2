/*
 * Checks how monitors get their numbers and how the X server's monitor list is read. The first
 * tests feed plain data to the steps in turn: a number is read from a name, repeats are resolved,
 * and rectangles are matched to the numbered list. The fixture tests then run the same path
 * against an Xvfb server whose monitors are defined with xrandr and which is found through
 * DISPLAY. The last test covers what remains when no display can be opened.
 */
#include <gtest/gtest.h>

#include "input/x11_display.h"
#include "input/x11_monitors.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

TEST(DisplayNumber, FromTheNamesTrailingDigits) {
  const struct {
    const char* name;
    // A view with its own length lets a case carry NULs after the name: a plain literal would end
    // at the first one.
    std::string_view text;
    uint32_t number;
  } cases[] = {
      {"one digit", "HDMI-1", 1},
      {"two digits", "DISPLAY12", 12},
      {"no digit", "LEFT", 0},
      {"empty", "", 0},
      {"trailing NULs dropped", std::string_view("DP-3\0\0", 6), 3},
      {"digits inside only", "DP1-A", 0},
      {"largest 32-bit", "X4294967295", 4294967295u},
      {"too large", "X4294967296", 0},
  };
  // Zero stands for "no number", which is also the result for digits past 32 bits: 4294967295 is
  // kept, 4294967296 gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_number_from_name(c.text), c.number);
  }
}

TEST(DisplayNumber, NumbersMadeUnique) {
  // All monitors share one rectangle, so only the given numbers and their order can decide the
  // result.
  const Rect r{0, 0, 10, 10};
  const struct {
    const char* name;
    std::vector<uint32_t> given;
    std::vector<uint32_t> unique;
  } cases[] = {
      {"already distinct", {2, 1}, {2, 1}},
      {"none gives the position", {0, 0}, {1, 2}},
      {"repeated digits of eDP-1 and HDMI-1", {1, 1}, {1, 2}},
      {"repeat whose position is taken", {2, 2, 0}, {2, 1, 3}},
      {"position taken by a later name keeps the later one distinct", {0, 1}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NumberedMonitor> monitors;
    for (uint32_t n : c.given) monitors.push_back({r, n});
    // Works in place. For {2, 2, 0} the first keeps 2, the second finds its position 2 taken and
    // ends with 1, and the third takes its position 3.
    make_numbers_unique(monitors);
    std::vector<uint32_t> got;
    for (const auto& m : monitors) got.push_back(m.number);
    EXPECT_EQ(got, c.unique);
  }
}

TEST(DisplayNumber, MatchedByRectangleElsePosition) {
  const Rect a{0, 0, 1920, 1080}, b{1920, 0, 1280, 1024}, c{-1280, 0, 1280, 1024};
  const std::vector<NumberedMonitor> enumerated = {{a, 0}, {a, 7}, {b, 2}};
  // a: the first equal rectangle with a number; c: not enumerated, so its position + 1.
  EXPECT_EQ(match_monitor_numbers(std::vector<Rect>{a, b, c}, enumerated),
            (std::vector<uint32_t>{7, 2, 3}));
  // With nothing enumerated the order asked for decides, not the geometry: b comes first and gets
  // 1 although it lies to the right of a.
  EXPECT_EQ(match_monitor_numbers(std::vector<Rect>{b, a}, {}), (std::vector<uint32_t>{1, 2}));
}

class X11Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr indisponível";
    // Set only once the server is known to run; the calls below that name no display depend on it.
    display_.emplace("DISPLAY", xvfb_.name());
  }
  test::Xvfb xvfb_;
  std::optional<test::ScopedEnv> display_;
};

TEST_F(X11Monitors, OneWholeScreenMonitorBeforeAnyIsDefined) {
  const auto monitors = input_monitors();
  ASSERT_TRUE(monitors.has_value());
  EXPECT_EQ(*monitors, (std::vector<Rect>{{0, 0, 3840, 1080}}));
}

TEST_F(X11Monitors, TwoDefinedMonitorsInTheServersOrderWithTheirNumbers) {
  ASSERT_TRUE(xvfb_.two_monitors());
  const std::vector<Rect> expected = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  // An optional is compared with a plain vector here, so a failed query (nullopt) fails the check
  // too.
  EXPECT_EQ(input_monitors(), expected);
  // LEFT and RIGHT end in no digit: numbered by position.
  EXPECT_EQ(monitor_numbers(expected), (std::vector<uint32_t>{1, 2}));
  // A rectangle the server does not list is numbered by its position in the given list.
  EXPECT_EQ(monitor_numbers({{1920, 0, 1920, 1080}, {5, 5, 5, 5}}), (std::vector<uint32_t>{2, 2}));

  auto connection = XConnection::open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(query_primary_monitor(*connection), (Rect{0, 0, 1920, 1080}));
}

TEST_F(X11Monitors, PrimaryRightOfAnotherMonitorKeepsItsPlace) {
  ASSERT_TRUE(xvfb_.run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen"));
  // The star makes RIGHT the primary monitor. Its offset of 1920 must survive in the result, not
  // be moved to the origin.
  ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*RIGHT' 1920/508x1080/286+1920+0 none"));
  auto connection = XConnection::open();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(query_primary_monitor(*connection), (Rect{1920, 0, 1920, 1080}));
}

TEST_F(X11Monitors, NumbersFromNamesRepeatedDigitsMadeDistinct) {
  ASSERT_TRUE(xvfb_.run("xrandr --setmonitor HDMI-3 1920/508x1080/286+0+0 screen"));
  ASSERT_TRUE(xvfb_.run("xrandr --setmonitor DP-3 1920/508x1080/286+1920+0 none"));
  // Both names end in 3: the first monitor keeps it, and the second falls back to its position, 2.
  EXPECT_EQ(monitors_with_numbers(),
            (std::vector<NumberedMonitor>{{{0, 0, 1920, 1080}, 3}, {{1920, 0, 1920, 1080}, 2}}));
}

TEST_F(X11Monitors, NoInputSwitchGivesNoneEvenWhenEmpty) {
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    test::ScopedEnv no_input("TOVRA_NO_INPUT", std::string(value));
    // The server is running, so nullopt can only come from the switch, not from a display that
    // failed to open.
    EXPECT_EQ(input_monitors(), std::nullopt);
  }
}

TEST(X11MonitorsWithoutDisplay, NoneAndPositions) {
  test::ScopedEnv display("DISPLAY", std::string(":999999"));
  EXPECT_EQ(input_monitors(), std::nullopt);
  // Numbering does not fail without a server: each rectangle gets its position in the list,
  // counted from 1.
  EXPECT_EQ(monitor_numbers({{0, 0, 1, 1}, {1, 0, 1, 1}}), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace tovra
