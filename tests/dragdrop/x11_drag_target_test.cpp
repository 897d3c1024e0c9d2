// The drag border window on a virtual X server of the test's own, with the tests' drag source
// playing a file manager.
#include "dragdrop/x11_drag_target.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/xdnd_source.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tovra {
namespace {

using test::XdndSource;

// The strip at the right edge of the 3840-pixel-wide screen, around y 500.
constexpr Rect kStrip{3837, 350, 5, 300};
constexpr int kInsideX = 3838;
constexpr int kInsideY = 500;

class X11DragTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    X11DragTargetOptions options;
    options.display_name = xvfb_.name();
    options.host_name = "mesa-1";
    options.status = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    target_.emplace(std::move(options));
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  unsigned long show_strip() {
    target_->show(kStrip);
    return target_->settle();
  }

  // Moves the drag onto the strip and waits until the window asked for the list and had the
  // answer: the slot then holds what the drag brought, or nothing.
  void enter_and_wait_for_list(XdndSource& source) {
    source.move_to(kInsideX, kInsideY);
    ASSERT_TRUE(source.pump_until([&] { return source.lists_served() > 0; }));
    source.pump_until([] { return false; }, std::chrono::milliseconds(0));
    target_->settle();
  }

  test::Xvfb xvfb_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<X11DragTarget> target_;
};

struct ListCase {
  const char* what;
  std::string list;
  bool many_types;
  std::vector<std::string> paths;
};

// A drag entering the strip gives its files to the slot, and the source sees every position and
// the drop itself refused, so it keeps its files.
TEST_F(X11DragTargetTest, EnterLearnsTheFilesAndEveryDropIsRefused) {
  const std::vector<ListCase> cases = {
      {"types in the message",
       "file:///home/ana/a.txt\r\nfile:///home/ana/b%20c.txt\r\n",
       false,
       {"/home/ana/a.txt", "/home/ana/b c.txt"}},
      {"types in XdndTypeList",
       "file://mesa-1/srv/x\r\nfile:///srv/y\r\nfile:///srv/z\r\n",
       true,
       {"/srv/x", "/srv/y", "/srv/z"}},
  };
  const unsigned long window = show_strip();
  ASSERT_NE(window, 0u);
  for (const auto& c : cases) {
    XdndSource source(xvfb_.name(), c.list, c.many_types);
    ASSERT_TRUE(source.connected());
    enter_and_wait_for_list(source);
    EXPECT_EQ(source.target(), window) << c.what;
    EXPECT_EQ(target_->take_dropped_paths(), std::optional(c.paths)) << c.what;
    EXPECT_EQ(target_->take_dropped_paths(), std::nullopt) << c.what << ": taken once";

    source.move_to(kInsideX, kInsideY + 10);
    ASSERT_TRUE(source.pump_until([&] { return source.statuses() >= 2; })) << c.what;
    EXPECT_FALSE(source.last_accepted()) << c.what;
    EXPECT_EQ(source.lists_served(), 1) << c.what << ": asked once per drag";

    const auto released = source.release(/*force_drop=*/true);
    EXPECT_TRUE(released.dropped) << c.what;
    EXPECT_TRUE(released.finished) << c.what;
    EXPECT_FALSE(released.accepted) << c.what;
  }
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// What the slot holds belongs to the drag over the window: leaving clears it, a new drag replaces
// it, a drag of something else empties it.
TEST_F(X11DragTargetTest, LeaveAndNewDragsReplaceWhatWasLearnt) {
  show_strip();
  {
    XdndSource source(xvfb_.name(), "file:///a\r\n");
    enter_and_wait_for_list(source);
    source.cancel();
    target_->settle();
    EXPECT_EQ(target_->take_dropped_paths(), std::nullopt) << "left";
  }
  {
    XdndSource first(xvfb_.name(), "file:///first\r\n");
    enter_and_wait_for_list(first);
    first.cancel();
    XdndSource second(xvfb_.name(), "file:///second\r\n");
    enter_and_wait_for_list(second);
    EXPECT_EQ(target_->take_dropped_paths(), std::optional(std::vector<std::string>{"/second"}));
    second.cancel();
  }
  {
    XdndSource files(xvfb_.name(), "file:///a\r\n");
    enter_and_wait_for_list(files);
    files.cancel();
    XdndSource link(xvfb_.name(), "https://example.org/\r\n");
    enter_and_wait_for_list(link);
    EXPECT_EQ(target_->take_dropped_paths(), std::nullopt) << "a link is no file";
  }
  {
    XdndSource source(xvfb_.name(), "file:///a\r\n");
    enter_and_wait_for_list(source);
    target_->clear_dropped_paths();
    EXPECT_EQ(target_->take_dropped_paths(), std::nullopt) << "cleared";
  }
}

// A list that names files of another computer or is badly encoded is refused whole, and says so.
TEST_F(X11DragTargetTest, AnUntrustedListIsRefusedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///ok\r\nfile://outra/etc/passwd\r\n",
       "os arquivos arrastados não foram aceitos: arquivo de outro computador (outra)"},
      {"file:///a%zz\r\n",
       "os arquivos arrastados não foram aceitos: endereço de arquivo com "
       "escape inválido"},
  };
  show_strip();
  for (const auto& [list, line] : cases) {
    XdndSource source(xvfb_.name(), list);
    enter_and_wait_for_list(source);
    EXPECT_EQ(target_->take_dropped_paths(), std::nullopt) << list;
    const auto said = lines();
    ASSERT_FALSE(said.empty()) << list;
    EXPECT_TRUE(said.back().starts_with(line)) << said.back();
    source.cancel();
  }
}

// Hidden, the window is no target; shown again elsewhere (the probe square), it is.
TEST_F(X11DragTargetTest, OnlyAShownWindowIsFound) {
  const unsigned long window = show_strip();
  XdndSource source(xvfb_.name(), "file:///a\r\n");
  source.move_to(kInsideX, kInsideY);
  EXPECT_EQ(source.target(), window);
  target_->hide();
  target_->settle();
  source.move_to(kInsideX, kInsideY);
  EXPECT_EQ(source.target(), 0u);
  target_->show(Rect{960 - 40, 540 - 40, 80, 80});
  target_->settle();
  source.move_to(961, 541);
  EXPECT_EQ(source.target(), window);
  source.move_to(1100, 541);
  EXPECT_EQ(source.target(), 0u);
}

// The desktop is the root window or a window of type desktop (as the window manager may frame
// it); any other window is not.
TEST_F(X11DragTargetTest, SurfaceUnderThePoint) {
  Display* d = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  auto make = [&](int x, int y, Window parent) {
    const Window w = XCreateSimpleWindow(d, parent, x, y, 200, 200, 0, 0, 0);
    XMapWindow(d, w);
    return w;
  };
  auto set_type = [&](Window w, const char* type) {
    const unsigned long value = XInternAtom(d, type, False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  };
  const Window plain = make(100, 100, root);
  const Window desk = make(400, 100, root);
  set_type(desk, "_NET_WM_WINDOW_TYPE_DESKTOP");
  const Window normal = make(700, 100, root);
  set_type(normal, "_NET_WM_WINDOW_TYPE_NORMAL");
  // A frame of a window manager around a desktop window that carries WM_STATE.
  const Window frame = make(1000, 100, root);
  const Window framed = make(0, 0, frame);
  set_type(framed, "_NET_WM_WINDOW_TYPE_DESKTOP");
  const long state[2] = {1, 0};
  XChangeProperty(d, framed, XInternAtom(d, "WM_STATE", False), XInternAtom(d, "WM_STATE", False),
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  XSync(d, False);

  const std::vector<std::pair<Point, DropSurface>> cases = {
      {{50, 50}, DropSurface::desktop}, {{3000, 900}, DropSurface::desktop},
      {{150, 150}, DropSurface::other}, {{450, 150}, DropSurface::desktop},
      {{750, 150}, DropSurface::other}, {{1050, 150}, DropSurface::desktop},
  };
  for (const auto& [point, surface] : cases) {
    EXPECT_EQ(target_->surface_at(point), surface) << point.x << "," << point.y;
  }
  (void)plain;
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tovra
