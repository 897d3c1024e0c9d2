// Virtual desktops of the desk windows: which desktops a closing desk removes (a table), the
// picture's fit in the window, and the desktops themselves under Xvfb with a window manager that
// keeps EWMH desktops (openbox): a desk's desktop comes and goes, the user's own desktops and
// desktops that hold another window stay.
#include "desk/x11_desktops.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

#include "desk/desk_process.h"
#include "desk/desk_view_window.h"
#include "support/xvfb.h"

namespace tovra::desk {
namespace {

using namespace std::chrono_literals;

TEST(DesktopTrim, RemovesOnlyEmptyTrailingDesktopsThatDesksOpened) {
  struct Case {
    const char* scenario;
    uint32_t count;
    std::set<uint32_t> desk_made;
    std::set<uint32_t> occupied;
    uint32_t after;
  };
  const std::vector<Case> cases{
      {"the desk's own desktop, last and empty", 5, {4}, {0, 1}, 4},
      {"two desks' desktops left empty", 6, {4, 5}, {}, 4},
      {"the user added a desktop after the desk's", 6, {4}, {}, 6},
      {"another window lives on the desk's desktop", 5, {4}, {4}, 5},
      {"an empty desktop of the user's own", 4, {}, {}, 4},
      {"a desk's desktop behind a live desk's", 6, {4, 5}, {5}, 6},
      {"one desktop always stays", 1, {0}, {}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktops_after_trim(c.count, c.desk_made, c.occupied), c.after) << c.scenario;
  }
}

TEST(PictureFit, ScalesToFitWithBars) {
  struct Case {
    const char* scenario;
    int32_t cw, ch;
    uint32_t width, height;
    ShownRect shown;
  };
  const std::vector<Case> cases{
      {"upscaled to fill", 2560, 1440, 1920, 1080, {0, 0, 2560, 1440}},
      {"bars above and below", 2560, 1600, 1920, 1080, {0, 80, 2560, 1440}},
      {"shrunk", 1920, 1200, 2560, 1440, {0, 60, 1920, 1080}},
      {"exactly the client's size", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {"bars at the sides", 3840, 1080, 640, 360, {960, 0, 1920, 1080}},
      {"no picture", 800, 600, 0, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_picture(c.cw, c.ch, c.width, c.height), c.shown) << c.scenario;
  }
}

TEST(PictureFit, NearestNeighbourKeepsQuadrants) {
  // 2x2 pixels (blue, green / red, white) doubled: each becomes a 2x2 block.
  DeskPicture picture{{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}, 2, 2};
  auto scaled = scale_picture(picture, 4, 4);
  auto pixel = [&](int x, int y) { return scaled[(y * 4 + x) * 4 + 2]; };  // red byte
  EXPECT_EQ(pixel(0, 0), 0);
  EXPECT_EQ(pixel(3, 3), 255);
  EXPECT_EQ(pixel(1, 3), 255);
  EXPECT_EQ(pixel(3, 1), 0);
}

// Xvfb with openbox running on it.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("openbox")) GTEST_SKIP() << "openbox indisponível";
    auto wm =
        launch_desk_process("/usr/bin/env", {"DISPLAY=" + xvfb_.name(), "openbox", "--sm-disable"});
    ASSERT_TRUE(wm);
    wm_ = std::move(*wm);
    display_ = XOpenDisplay(xvfb_.name().c_str());
    ASSERT_NE(display_, nullptr);
    desktops_ = std::make_unique<X11Desktops>(display_);
    for (int i = 0; i < 500 && !(desktops_->count() && desktops_->current()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(desktops_->count()) << "openbox não publicou as áreas de trabalho";
    users_ = *desktops_->count();
    // The properties come before openbox reads its events: it is ready once it manages a window.
    Window probe = client_window(0);
    ASSERT_TRUE(listed(probe)) << "openbox não gerencia janelas " << std::hex << probe;
    XDestroyWindow(display_, probe);
    XSync(display_, False);
    for (int i = 0; i < 300 && listed(probe); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    desktops_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    if (wm_) wm_->terminate();
  }

  // A managed window of another client placed on `desktop`.
  Window client_window(uint32_t desktop) {
    Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    const long value = desktop;
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_DESKTOP", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XMapWindow(display_, window);
    XSync(display_, False);
    for (int i = 0; i < 300 && desktops_->window_desktop(window) != desktop; ++i) {
      std::this_thread::sleep_for(10ms);
      XSync(display_, False);
    }
    // The window manager lists it among its clients. One still starting may have let the map
    // through unmanaged: the window is mapped again until it is managed.
    for (int i = 1; i < 2000 && !listed(window); ++i) {
      std::this_thread::sleep_for(10ms);
      if (i % 100 == 0) {
        XUnmapWindow(display_, window);
        XMapWindow(display_, window);
        XSync(display_, False);
      }
    }
    return window;
  }
  bool listed(Window window) {
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_),
                           XInternAtom(display_, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &actual, &format, &items, &after, &data) == Success &&
        data) {
      auto* windows = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < items; ++i) found = found || windows[i] == window;
      XFree(data);
    }
    return found;
  }
  // The user changes the number of desktops, as a pager does.
  void user_sets_count(uint32_t count) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = DefaultRootWindow(display_);
    event.xclient.message_type = XInternAtom(display_, "_NET_NUMBER_OF_DESKTOPS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = count;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
    for (int i = 0; i < 300 && desktops_->count() != count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(desktops_->count(), count);
  }

  test::Xvfb xvfb_;
  std::unique_ptr<DeskProcess> wm_;
  Display* display_ = nullptr;
  std::unique_ptr<X11Desktops> desktops_;
  uint32_t users_ = 0;
};

TEST_F(WindowManagerTest, ADesksDesktopComesAndGoesWithIt) {
  auto ours = desktops_->add_desk_desktop();
  ASSERT_TRUE(ours) << ours.error().chain();
  EXPECT_EQ(*ours, users_);
  EXPECT_EQ(desktops_->count(), users_ + 1);
  Window desk = client_window(*ours);
  ASSERT_TRUE(desktops_->switch_to(*ours));
  EXPECT_EQ(desktops_->current(), *ours);
  XDestroyWindow(display_, desk);
  XSync(display_, False);
  ASSERT_TRUE(desktops_->switch_to(0));
  desktops_->trim_desk_desktops(desk);
  EXPECT_EQ(desktops_->count(), users_);
  EXPECT_TRUE(desktops_->desk_made().empty());
}

TEST_F(WindowManagerTest, TheUsersDesktopsAndWindowsStay) {
  auto ours = desktops_->add_desk_desktop();
  ASSERT_TRUE(ours);
  // The user adds a desktop after the desk's: the desk's is no longer last and stays listed.
  user_sets_count(users_ + 2);
  desktops_->trim_desk_desktops();
  EXPECT_EQ(desktops_->count(), users_ + 2);
  EXPECT_EQ(desktops_->desk_made(), std::set<uint32_t>{*ours});
  // The user removes theirs: a later closing desk removes the one left behind.
  user_sets_count(users_ + 1);
  // A window of the user's on the desk's desktop keeps it.
  Window users_window = client_window(*ours);
  desktops_->trim_desk_desktops();
  EXPECT_EQ(desktops_->count(), users_ + 1);
  XDestroyWindow(display_, users_window);
  XSync(display_, False);
  desktops_->trim_desk_desktops(users_window);
  EXPECT_EQ(desktops_->count(), users_);
  // The user's own desktops are never taken, empty as they are.
  desktops_->trim_desk_desktops();
  EXPECT_EQ(desktops_->count(), users_);
}

TEST_F(WindowManagerTest, GoesToAWindowsDesktop) {
  auto ours = desktops_->add_desk_desktop();
  ASSERT_TRUE(ours);
  Window desk = client_window(*ours);
  ASSERT_EQ(desktops_->current(), 0u);
  EXPECT_TRUE(desktops_->go_to_window(desk));
  EXPECT_EQ(desktops_->current(), *ours);
  desktops_->step_back();
  EXPECT_EQ(desktops_->current(), 0u);
  EXPECT_FALSE(desktops_->switch_to(users_ + 5));
}

// A desk window that the window manager placed on the desktop current at the time, not on the
// desk's own, goes there when asked once it is mapped.
TEST_F(WindowManagerTest, AMappedWindowMovesToItsDesktop) {
  auto ours = desktops_->add_desk_desktop();
  ASSERT_TRUE(ours);
  Window desk = client_window(0);
  ASSERT_EQ(desktops_->window_desktop(desk), 0u);
  desktops_->move_window(desk, *ours);
  for (int i = 0; i < 300 && desktops_->window_desktop(desk) != *ours; ++i) {
    std::this_thread::sleep_for(10ms);
    XSync(display_, False);
  }
  EXPECT_EQ(desktops_->window_desktop(desk), *ours);
  EXPECT_EQ(desktops_->current(), 0u);
}

}  // namespace
}  // namespace tovra::desk
