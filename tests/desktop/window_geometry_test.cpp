#include "logic/window_geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovra::shell {
namespace {

TEST(PageWindowSpec, SizesAndOptionsByLabel) {
  struct Case {
    const char* label;
    LogicalSize size;
    bool resizable, centred, panel;
  };
  for (const Case& c : {Case{"main", {1160, 720}, true, true, false},
                        Case{"painel", {356, 560}, false, false, true},
                        Case{"parear", {660, 430}, false, true, false},
                        Case{"boas-vindas", {660, 470}, false, true, false},
                        Case{"Main", {1160, 720}, false, true, false}}) {
    SCOPED_TRACE(c.label);
    PageWindowSpec spec = page_window_spec(c.label);
    EXPECT_EQ(spec.size, c.size);
    EXPECT_EQ(spec.resizable, c.resizable);
    EXPECT_EQ(spec.centred, c.centred);
    EXPECT_EQ(spec.panel, c.panel);
    EXPECT_EQ(spec.min_size.has_value(), std::string_view(c.label) == "main");
  }
  EXPECT_EQ(page_window_spec("main").min_size, (LogicalSize{900, 520}));
}

TEST(FitMainWindow, FollowsTheWorkArea) {
  struct Case {
    double width, height, scale;
    std::optional<LogicalSize> size;
  };
  for (const Case& c :
       {Case{1366, 728, 1, LogicalSize{1160, 688}}, Case{1024, 728, 1, LogicalSize{984, 688}},
        Case{800, 560, 1, LogicalSize{900, 520}}, Case{1920, 1040, 1.25, std::nullopt},
        Case{1920, 1040, 1, std::nullopt}, Case{2732, 1456, 2, LogicalSize{1160, 688}},
        Case{std::nan(""), 728, 1, LogicalSize{1160, 688}}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.scale);
    EXPECT_EQ(fit_main_window(c.width, c.height, c.scale), c.size);
  }
}

TEST(PanelPosition, NextToTheIconInsideTheWorkArea) {
  struct Case {
    Area icon;
    Area work;
    double scale;
    PixelPoint at;
  };
  for (const Case& c : {
           // Taskbar at the bottom: above the icon, 6 px in from the right and bottom edges.
           Case{{1800, 1048, 24, 24}, {0, 0, 1920, 1040}, 1, {1558, 474}},
           // Taskbar at the top: below the icon.
           Case{{1800, 10, 24, 24}, {0, 40, 1920, 1040}, 1, {1558, 46}},
           // Icon on the left: kept 6 px inside the left edge.
           Case{{0, 1048, 24, 24}, {0, 0, 1920, 1040}, 1, {6, 474}},
           // A second monitor to the right, icon near its right edge.
           Case{{3700, 1050, 0, 0}, {1920, 0, 1920, 1040}, 1, {3478, 474}},
           // Scale 2: the margin and the panel double.
           Case{{3600, 2096, 48, 48}, {0, 0, 3840, 2080}, 2, {3116, 948}},
       }) {
    double w = 356 * c.scale, h = 560 * c.scale;
    EXPECT_EQ(panel_position(c.icon, w, h, c.work, c.scale), c.at) << c.icon.x << "," << c.icon.y;
  }
}

TEST(PanelPosition, ASmallWorkAreaPutsThePanelAtItsOriginInsteadOfFailing) {
  // 300 × 400: narrower and lower than the panel with its margins.
  Area work{100, 50, 300, 400};
  EXPECT_EQ(panel_position({350, 420, 24, 24}, 356, 560, work, 1), (PixelPoint{100, 50}));
  EXPECT_EQ(panel_position({120, 60, 24, 24}, 356, 560, work, 1), (PixelPoint{100, 50}));
  // Exactly the panel and one margin wide: the low bound passes the high one by the margin.
  EXPECT_EQ(panel_position({200, 100, 0, 0}, 356, 560, {0, 0, 362, 572}, 1), (PixelPoint{0, 6}));
}

TEST(PanelPosition, AbsurdValuesSaturate) {
  double nan = std::nan("");
  EXPECT_EQ(panel_position({nan, nan, 0, 0}, 356, 560, {0, 0, 1920, 1040}, 1).x, 0);
  double huge = 1e12;
  PixelPoint far = panel_position({huge, huge, 0, 0}, 356, 560, {huge, huge, huge, huge}, 1);
  EXPECT_EQ(far.x, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_saturated(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(round_saturated(2.5), 3);
  EXPECT_EQ(round_saturated(-2.5), -3);
}

TEST(PanelHeight, BetweenTwoHundredAndNineHundred) {
  EXPECT_EQ(panel_height(120), 200);
  EXPECT_EQ(panel_height(1500), 900);
  EXPECT_EQ(panel_height(430.5), 430.5);
  EXPECT_EQ(panel_height(std::nan("")), 200);
}

TEST(GrownWindow, OnlyGrowsAndStaysOnTheMonitor) {
  // The pairing window on a 1366 × 728 work area asked for 900 becomes 660 × 688.
  EXPECT_EQ(grown_window(900, 660, 430, 1, 728), (LogicalSize{660, 688}));
  // Smaller, or one pixel more: nothing.
  EXPECT_EQ(grown_window(400, 660, 430, 1, 728), std::nullopt);
  EXPECT_EQ(grown_window(431, 660, 430, 1, 728), std::nullopt);
  EXPECT_EQ(grown_window(432, 660, 430, 1, 728), (LogicalSize{660, 432}));
  // Without a monitor the cap is 900; at scale 2 the physical inner size is halved.
  EXPECT_EQ(grown_window(2000, 660, 430, 1, std::nullopt), (LogicalSize{660, 900}));
  EXPECT_EQ(grown_window(500, 1320, 860, 2, 1456), (LogicalSize{660, 500}));
}

TEST(IdentifyPosition, CentredOnTheMonitor) {
  EXPECT_EQ(identify_position(0, 0, 1920, 1080, 1), (PixelPoint{850, 430}));
  EXPECT_EQ(identify_position(1920, 0, 1920, 1080, 1), (PixelPoint{2770, 430}));
  EXPECT_EQ(identify_position(0, 0, 3840, 2160, 2), (PixelPoint{1700, 860}));
}

}  // namespace
}  // namespace tovra::shell
