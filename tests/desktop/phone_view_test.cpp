/*
 * Checks the arithmetic that places a phone's picture on the desktop and maps pointer positions
 * and keys back to the phone. Rotation decides the shown shape first, and window size, picture
 * rectangle and pointer fractions all follow from that shape. Pointer checks chain two calls: the
 * rectangle is computed for a view, then a point is expressed as fractions of it. The remaining
 * tables cover the choice of monitor and the key names that are passed on.
 */
#include "logic/phone_view.h"

#include <gtest/gtest.h>

namespace tovra::shell {
namespace {

TEST(PhoneView, PortraitTest) {
  struct Case {
    PhonePicture picture;
    bool portrait;
  };
  // A rotation of 90 or 270 swaps the sides before they are compared, so 2400x1080 at 90 is
  // portrait. Equal sides count as portrait, and so does a picture without any size.
  for (const Case& c :
       {Case{{1080, 2400, 0}, true}, Case{{1080, 2400, 90}, false}, Case{{1080, 2400, 270}, false},
        Case{{1080, 2400, 180}, true}, Case{{1000, 1000, 0}, true}, Case{{1200, 1000, 0}, false},
        Case{{1000, 1200, 90}, false}, Case{{0, 0, 0}, true}, Case{{0, 5, 90}, false},
        Case{{2400, 1080, 90}, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.picture.width << "x" << c.picture.height << " r" << c.picture.rotation);
    EXPECT_EQ(is_portrait(c.picture), c.portrait);
  }
}

TEST(PhoneView, WindowFitsThePictureOnTheWorkArea) {
  struct Case {
    const char* name;
    PhonePicture picture;
    Area work;
    double scale;
    WindowPlace place;
  };
  // The expected numbers agree with a portrait window taking 88% of the work area's height and a
  // turned one 90% of its width, plus a bar of 46 px times the scale. For 1040: 915.2 high, less
  // 46 is 869.2, times 1080/2400 gives 391. Turned: 1728 wide, 777.6 + 46 gives 824 high. The
  // window is then centred, and the work area's origin is added.
  for (const Case& c : {
           // x is 764.5, rounded away from zero.
           Case{"portrait, full height",
                {1080, 2400, 0},
                {0, 0, 1920, 1040},
                1,
                {765, 63, 391, 915}},
           Case{
               "turned, full width", {1080, 2400, 90}, {0, 0, 1920, 1040}, 1, {96, 108, 1728, 824}},
           Case{"turned the other way",
                {1080, 2400, 270},
                {0, 0, 1920, 1040},
                1,
                {96, 108, 1728, 824}},
           Case{"scaled bar", {1080, 2400, 0}, {0, 0, 2880, 1680}, 1.5, {1123, 101, 634, 1478}},
           Case{"second monitor's work area",
                {1080, 2400, 0},
                {1920, 40, 1920, 1040},
                1,
                {2685, 103, 391, 915}},
           Case{"no size counts as one by one",
                {0, 0, 0},
                {0, 0, 1000, 1000},
                1,
                {83, 60, 834, 880}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phone_window_place(c.picture, c.work, c.scale), c.place);
  }
}

TEST(PhoneView, NearestMonitorToTheChosenOne) {
  // The answer is an index into this list, so the order matters; the last monitor lies left of the
  // primary and has a negative x.
  std::vector<Area> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {-1280, 0, 1280, 1024}};
  struct Case {
    const char* name;
    Area target;
    std::optional<size_t> index;
  };
  // Distance is taken between centres. The last target's centre is (-600, 300), close to (-640,
  // 512) of monitor 2 and far from (960, 540) of the primary.
  for (const Case& c : {
           Case{"the same rectangle", {1920, 0, 1280, 1024}, 1},
           Case{"moved a little", {1900, 20, 1280, 1024}, 1},
           Case{"left of the primary", {-1000, 0, 800, 600}, 2},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_monitor(monitors, c.target), c.index);
  }
  // Centres equally far: the earlier monitor wins.
  EXPECT_EQ(nearest_monitor({{200, 0, 100, 100}, {0, 0, 100, 100}}, {100, 0, 100, 100}), 0u);
  // Without monitors there is no index to give, so callers have to handle an empty answer.
  EXPECT_EQ(nearest_monitor({}, {0, 0, 10, 10}), std::nullopt);
}

// A view of 400 × 1000 showing a 1000 × 2000 phone: upright the picture fills the width (400 × 800
// from y 100); turned a quarter it is 400 × 200 from y 400.
TEST(PhoneView, ViewPointsAsFractionsOfTheShownPicture) {
  struct Case {
    const char* name;
    PhonePicture picture;
    double px, py;
    double x, y;
    bool inside;
  };
  // Each fraction is the distance from the picture's edge divided by its shown size: y 99 upright
  // gives (99 - 100) / 800, and y 350 turned gives (350 - 400) / 200 = -0.25. The edges themselves
  // count as inside, so (1, 1) is still a hit. Outside points keep their true fraction instead of
  // being clamped.
  for (const Case& c : {
           Case{"upright top-left", {1000, 2000, 0}, 0, 100, 0, 0, true},
           Case{"upright bottom-right", {1000, 2000, 0}, 400, 900, 1, 1, true},
           Case{"upright centre", {1000, 2000, 0}, 200, 500, 0.5, 0.5, true},
           Case{"upright above the picture", {1000, 2000, 0}, 200, 99, 0.5, -1.0 / 800, false},
           Case{"upturned: the shown picture's own fractions",
                {1000, 2000, 180},
                100,
                300,
                0.25,
                0.25,
                true},
           Case{"turned centre", {1000, 2000, 90}, 200, 500, 0.5, 0.5, true},
           Case{"turned, three quarters", {1000, 2000, 90}, 300, 550, 0.75, 0.75, true},
           Case{"turned the other way, above its band",
                {1000, 2000, 270},
                200,
                350,
                0.5,
                -0.25,
                false},
           Case{"turned, below its band", {1000, 2000, 90}, 0, 700, 0, 1.5, false},
           Case{"no picture size: the whole view", {0, 0, 0}, 100, 1000, 0.25, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    PictureRect rect = picture_rect(c.picture, 400, 1000);
    PhonePoint p = phone_point(rect, c.px, c.py);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
    EXPECT_EQ(p.inside, c.inside);
  }
  // Clamping is a separate step for callers that need a value from 0 to 1; values already in range
  // pass unchanged.
  EXPECT_EQ(clamp_unit(-0.2), 0);
  EXPECT_EQ(clamp_unit(1.7), 1);
  EXPECT_EQ(clamp_unit(0.3), 0.3);
}

TEST(PhoneView, KeysThatGoToThePhoneAsKeys) {
  struct Case {
    const char* name;
    bool ctrl_or_logo;
    std::optional<std::string> key;
  };
  // Names match exactly and in case, so "return" is no key. Both Enter keys give the same answer,
  // Escape becomes "back", and holding Ctrl or the logo key keeps even Return from being passed
  // on.
  for (const Case& c : {Case{"Return", false, "enter"}, Case{"KP_Enter", false, "enter"},
                        Case{"BackSpace", false, "backspace"}, Case{"Tab", false, "tab"},
                        Case{"Escape", false, "back"}, Case{"Home", false, "home"},
                        Case{"Return", true, std::nullopt}, Case{"a", false, std::nullopt},
                        Case{"return", false, std::nullopt}, Case{"End", false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phone_key(c.name, c.ctrl_or_logo), c.key);
  }
}

}  // namespace
}  // namespace tovra::shell
