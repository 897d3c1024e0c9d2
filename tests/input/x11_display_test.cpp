#include <gtest/gtest.h>

#include "input/x11_cursor.h"
#include "input/x11_display.h"
#include "support/xvfb.h"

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
