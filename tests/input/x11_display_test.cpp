#include <gtest/gtest.h>

#include "input/x11_cursor.h"
#include "input/x11_display.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>

#include <thread>
#include <vector>

namespace tovra {
namespace {

class X11Display : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
  }
  test::Xvfb xvfb_;
};

TEST(X11DisplayOpen, MissingDisplayIsAnErrorNamingIt) {
  auto connection = XConnection::open(":999999");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "não consegui abrir o display X \":999999\"");
}

// An X error is recorded for the request that caused it, and the process goes on.
TEST_F(X11Display, ErrorsAreTrappedNotFatal) {
  auto connection = XConnection::open(xvfb_.name());
  ASSERT_TRUE(connection.has_value()) << connection.error().chain();
  {
    XErrorTrap clean(connection->display());
    EXPECT_EQ(clean.failed(), std::nullopt);
  }
  const uint64_t before = x_error_count();
  XErrorTrap trap(connection->display());
  test::send_bad_window_request(connection->display());
  const auto error = trap.failed();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_code, 3);    // BadWindow
  EXPECT_EQ(error->request_code, 4);  // DestroyWindow
  EXPECT_EQ(x_error_count(), before + 1);
  // The error belongs to the trap that saw it; the connection goes on working.
  XErrorTrap after(connection->display());
  EXPECT_EQ(after.failed(), std::nullopt);
}

// Threads that open connections, use extensions on them and close them, all at once, as the
// program's parts do when the server comes back: Xlib's extension tables stay whole (they ended
// the process in a list walk when a first use or a close met another thread's).
TEST_F(X11Display, ConnectionsComeAndGoOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> used(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 120; ++i) {
        auto connection = XConnection::open(xvfb_.name());
        if (!connection) continue;  // a server busy with connections may refuse one
        Display* display = connection->display();
        int major = 2, minor = 2;
        bool ok = false;
        if (t % 3 == 0) {
          ok = XIQueryVersion(display, &major, &minor) == Success;
        } else if (t % 3 == 1) {
          ok = XFixesQueryVersion(display, &major, &minor) != 0;
        } else {
          ok = XScreenSaverQueryVersion(display, &major, &minor) != 0;
        }
        if (ok) ++used[size_t(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : used) EXPECT_GT(count, 60);
}

// Shows follow hides one for one (an unbalanced show is a BadMatch), and the hook that lets go
// of the grabs runs before every show.
TEST_F(X11Display, CursorHidesAndShowsBalanced) {
  int before_show = 0;
  auto mover = X11CursorMover::create([&] { ++before_show; }, xvfb_.name());
  ASSERT_TRUE(mover.has_value()) << mover.error().chain();
  const uint64_t errors = x_error_count();
  (*mover)->set_visible(true);  // nothing hidden: no show sent
  (*mover)->set_visible(false);
  EXPECT_TRUE((*mover)->hidden());
  (*mover)->set_visible(false);  // already hidden: no second hide
  (*mover)->set_visible(true);
  EXPECT_FALSE((*mover)->hidden());
  (*mover)->set_visible(true);
  EXPECT_EQ(before_show, 3);
  (*mover)->warp(Point{100, 200});
  test::XClient outsider(xvfb_.name());
  EXPECT_EQ(outsider.pointer(), (std::pair{100, 200}));
  EXPECT_EQ(x_error_count(), errors);
}

}  // namespace
}  // namespace tovra
