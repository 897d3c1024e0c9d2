// The viewer's side of a remote desk: its command line, the clock offset it keeps, the pointer
// mapping of its window, and a whole session against the real host over loopback.
#include "desk/desk_viewer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "desk/desk_host.h"
#include "support/channel_peer.h"
#include "support/pattern_window.h"
#include "support/xvfb.h"

namespace tovra::desk {
namespace {

// Three outcomes are told apart: no value when the arguments are not a desk child's, a value
// holding an error when they are but cannot be read, and a value holding the arguments. The flag
// and the count of four decide the first: a fifth argument makes it another command line, while a
// bad address in a line of four is a usage error.
TEST(DeskArgs, CommandLine) {
  using Args = std::vector<std::string>;
  // Not a desk child's: start-up goes on normally.
  for (const Args& args :
       {Args{"--mesa", "id", "10.0.0.5:4000"}, Args{"--mesa", "id", "10.0.0.5:4000", "0", "x"},
        Args{"--mesa2", "id", "10.0.0.5:4000", "0"}, Args{}}) {
    EXPECT_FALSE(parse_desk_args(args).has_value()) << args.size();
  }
  // A desk child's with a bad address or monitor: the usage error.
  for (const Args& args :
       {Args{"--mesa", "id", "10.0.0.5", "0"}, Args{"--mesa", "id", "10.0.0.5:4000", "-1"},
        Args{"--mesa", "id", "10.0.0.5:4000", "4294967296"},
        Args{"--mesa", "id", "10.0.0.5:4000", ""}, Args{"--mesa", "id", "10.0.0.5:4000", "+"}}) {
    auto parsed = parse_desk_args(args);
    ASSERT_TRUE(parsed.has_value()) << args[2] << " " << args[3];
    // Stops the test before error() is read from a parse that succeeded.
    ASSERT_FALSE(*parsed);
    EXPECT_EQ(parsed->error().message(), "uso: --mesa <id> <endereço:porta> <monitor>");
  }
  // A bracketed IPv6 address and a leading plus are accepted. The lone "+" refused above shows
  // that the sign needs digits behind it.
  auto parsed = parse_desk_args(Args{"--mesa", "ABC", "[::1]:4000", "+2"});
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->peer_id, "ABC");
  EXPECT_EQ((*parsed)->monitor, 2u);
  EXPECT_EQ((*parsed)->peer_address.port(), 4000);
  // 4294967295 is 2^32 - 1, the last number that fits in 32 bits; one more was a usage error
  // above.
  EXPECT_EQ(parse_monitor_number("4294967295"), 4294967295u);
}

// add takes the local sending time, the host's clock and the local arrival time. The round trip is
// arrival minus sending; the offset is the host's clock minus the midpoint of the two, so the
// first sample gives 5000 - (1000 + 3000) / 2 = 3000. A short round trip is preferred because the
// host's reading can be away from the midpoint by at most half of it.
TEST(ClockOffsetPick, SmallestRoundTripWinsAndAnEqualOneDoesNotReplaceIt) {
  ClockOffsetPick pick;
  pick.add(1000, 5000, 3000);     // rtt 2000, offset 3000
  pick.add(10000, 12000, 11500);  // rtt 1500, offset 1250
  pick.add(20000, 30000, 21500);  // rtt 1500 again, offset 9250: kept out
  ASSERT_TRUE(pick.best());
  EXPECT_EQ(pick.best()->rtt_us, 1500u);
  EXPECT_EQ(pick.best()->offset_us, 1250);
  // A host clock behind this one gives a negative offset; an arrival before the sending time a
  // round trip of 0.
  ClockOffsetPick behind;
  // The midpoint is still taken from both times, (10000 + 9000) / 2 = 9500, though the difference
  // of -1000 is held at 0 and does not wrap to a huge unsigned number.
  behind.add(10000, 4000, 9000);
  EXPECT_EQ(behind.best()->rtt_us, 0u);
  EXPECT_EQ(behind.best()->offset_us, 4000 - 9500);
}

// Each axis is clamped to 0..size-1 of the view, scaled by (area size - 1) / (view size - 1) and
// moved by the area's origin. The ones matter: 639 * 1279 / 639 reaches the last column, 1279,
// where a plain factor of 2 would stop at 1278. Fractions are dropped, so 640.5 becomes 640.
TEST(ViewToHost, EdgesAndOutsidePointsClampToThePicture) {
  const Rect area{1920, 100, 1280, 720};
  const struct {
    int x, y;
    double hx, hy;
  } cases[] = {
      {0, 0, 1920, 100},
      {639, 359, 1920 + 1279, 100 + 719},  // right and bottom edge of a 640x360 view
      {640, 360, 1920 + 1279, 100 + 719},
      {5000, -20, 1920 + 1279, 100},      // outside: the border
      {320, 180, 1920 + 640, 100 + 360},  // 320 * 1279 / 639
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles works here because the mapping gives whole pixel numbers.
    EXPECT_EQ(view_to_host(c.x, c.y, 640, 360, area), std::make_pair(c.hx, c.hy))
        << c.x << "," << c.y;
  }
}

// The monitor, the pattern window and the pointer's view share this size, so a view pixel and a
// host pixel have the same number. SetUp spells the size out again in its xrandr command; change
// both together.
constexpr int kW = 256;
constexpr int kH = 144;

class DeskViewerLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so xrandr is not run without a server, and the test body is
    // skipped too.
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr indisponível";
    // The asterisk makes this monitor the primary one and is quoted to keep the shell from
    // expanding it. The numbers after the slashes are millimetres.
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*SMALL' 256/68x144/38+0+0 screen"));
    unsetenv("TOVRA_ENCODER");
    // setenv must not run while another thread reads the environment, so DISPLAY is set before a
    // test starts its host thread.
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }
  test::Xvfb xvfb_;
};

// Pictures travel from host to viewer through the slot, and pointer events go back through
// send_input. The pattern is drawn before the host starts, and the pixels are checked before the
// pointer is moved.
TEST_F(DeskViewerLoopback, ShowsTheHostsPictureAndMovesItsPointer) {
  test::PatternWindow window(xvfb_.name(), 0, 0, kW, kH);
  ASSERT_TRUE(window.open());
  const auto pattern = test::quadrant_pattern(kW, kH);
  window.fill(pattern);
  auto pair = test::make_channel_pair();
  // open needs the host's answers while serve_desk is running, so the host has its own thread. The
  // future is declared after window and pair: it is destroyed first, and its destructor waits for
  // the thread that still uses them.
  auto host = std::async(std::launch::async, [&] {
    return serve_desk(*pair.responder, "visor",
                      {.display_name = xvfb_.name(), .device_name = "mesa"});
  });
  auto slot = std::make_shared<PictureSlot>();
  std::promise<void> closed;
  // Set before open, so that no session thread can race with the assignment. A promise takes one
  // value, so a second call would throw.
  slot->on_close = [&] { closed.set_value(); };
  std::vector<std::string> lines;
  std::mutex lines_lock;
  DeskArgs args;
  args.fps = 30;
  args.max_kbps = 20000;
  const auto settings = desk_viewer_settings(args, "anfitrião", true);
  auto session = DeskViewerSession::open(pair.initiator, settings, slot, SystemClock::instance(),
                                         [&](std::string line) {
                                           std::lock_guard lock(lines_lock);
                                           lines.push_back(std::move(line));
                                         });
  ASSERT_TRUE(session) << session.error().chain();
  const auto& ready = (*session)->ready();
  EXPECT_EQ(ready.width, uint32_t(kW));
  EXPECT_EQ(ready.area, (Rect{0, 0, kW, kH}));
  EXPECT_EQ(ready.name, "mesa · monitor 1");
  // Both clocks are this machine's.
  EXPECT_LT(std::abs((*session)->clock_offset().offset_us), 50'000);

  // Each step changes the window so that there is something new to send. The block starts at
  // column 244 at most and is 8 wide, so it stays inside the 256 columns. The limit of 1000 steps
  // bounds the wait at a little over 10 seconds.
  for (int step = 0; slot->shown.load() < 10 && step < 1000; ++step) {
    window.fill({{(step * 4) % (kW - 8), 0, 8, 20, 0x808080}});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Restoring the pattern in every step means the loop ends with the whole pattern on the
    // screen, whichever step is the last.
    window.fill(pattern);
  }
  // Frames of the last step may still be on their way; the pause lets them be shown before peek.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_GE(slot->shown.load(), 10u);
  EXPECT_EQ(slot->failures.load(), 0u);
  const auto picture = slot->peek();
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, uint32_t(kW));
  // The points lie well inside the quadrants, at least 62 columns from x = 128 and 32 rows from y
  // = 72, where coding does not blur one colour into the next. They are also below the moving
  // block, which covers rows 0 to 19.
  const struct {
    int x, y;
    int b, g, r;
  } centres[] = {
      {60, 40, 0, 0, 255}, {190, 40, 0, 255, 0}, {60, 110, 255, 0, 0}, {190, 110, 255, 255, 255}};
  for (const auto& c : centres) {
    // Four bytes a pixel in the order blue, green, red, with no padding between rows: (60, 40)
    // starts at byte (40 * 256 + 60) * 4 = 41200. The tolerance of 10 allows for lossy video and
    // colour conversion.
    const uint8_t* p = picture->pixels.data() + (size_t(c.y) * kW + size_t(c.x)) * 4;
    EXPECT_NEAR(p[0], c.b, 10) << c.x << "," << c.y;
    EXPECT_NEAR(p[1], c.g, 10) << c.x << "," << c.y;
    EXPECT_NEAR(p[2], c.r, 10) << c.x << "," << c.y;
  }

  // The window's pointer, mapped to host pixels, moves the host's pointer; the clock probe behind
  // it is answered by the host once the move was handled.
  const auto [hx, hy] = view_to_host(64, 36, kW, kH, ready.area);
  // View and area are the same size, so (64, 36) maps to itself, and the check below can use the
  // plain numbers.
  ASSERT_TRUE((*session)->send_input(input_event::Enter{hx, hy}));
  ASSERT_TRUE((*session)->send_input(input_event::Move{hx, hy, 0, 0}));
  // The host handles input on its own thread after send_input has returned, so the position is
  // polled for about 2 seconds. The loop also ends on a timeout; the check after it decides.
  for (int i = 0; i < 200 && test::XClient(xvfb_.name()).pointer() != std::make_pair(64, 36); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::XClient(xvfb_.name()).pointer(), std::make_pair(64, 36));

  // The viewer leaves: the host ends its side, every thread ends and the window is told.
  (*session)->close();
  // get waits until serve_desk returns. A viewer that leaves is a normal end for the host, not an
  // error.
  EXPECT_TRUE(host.get());
  closed.get_future().wait();
}

TEST_F(DeskViewerLoopback, HostThatCannotShowIsTheErrorOfTheRun) {
  auto pair = test::make_channel_pair();
  auto host = std::async(std::launch::async, [&] {
    return serve_desk(*pair.responder, "visor",
                      {.display_name = xvfb_.name(), .device_name = "mesa"});
  });
  DeskArgs args;
  // Monitor numbers start at 0, so the single monitor of this server is number 0 and 3 does not
  // exist. The host's reason comes back as the error of open, behind the host name given to the
  // settings.
  args.monitor = 3;
  const auto settings = desk_viewer_settings(args, "anfitrião", true);
  auto session = DeskViewerSession::open(pair.initiator, settings, std::make_shared<PictureSlot>(),
                                         SystemClock::instance(), [](std::string) {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "anfitrião não abriu a mesa: não existe o monitor 3: o X lista 1 (de 0 a 0)");
  EXPECT_FALSE(host.get());
}

TEST(OfferedCodecs, HevcWhenThereIsADecoderThenH264Always) {
  EXPECT_EQ(offered_codecs(true), (std::vector<std::string>{"hevc", "h264"}));
  EXPECT_EQ(offered_codecs(false), (std::vector<std::string>{"h264"}));
}

// Two monitors of different sizes, the second one primary, and room on the screen beside them.
class DeskViewerMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
    if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr indisponível";
    // Without an asterisk this one is not primary. The next begins at x = 256, directly where it
    // ends.
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor SMALL 256/68x144/38+0+0 screen"));
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*OTHER' 640/170x480/127+256+0 none"));
  }
  test::Xvfb xvfb_;
};

TEST_F(DeskViewerMonitors, CursorMonitorSizeIsTheMonitorUnderThePointer) {
  // A monitor's right edge is outside it: x = 255 is the last column of the first and 256 already
  // belongs to the second. The point (100, 300) is below the first, whose rows end at 143, and
  // left of the second.
  const struct {
    int x, y;
    std::pair<uint32_t, uint32_t> size;
  } cases[] = {
      {10, 10, {256, 144}},     {255, 143, {256, 144}}, {256, 0, {640, 480}},
      {700, 400, {640, 480}},   {100, 300, {640, 480}},  // under no monitor: the primary one
      {3000, 1000, {640, 480}},
  };
  for (const auto& c : cases) {
    test::XClient(xvfb_.name()).warp(c.x, c.y);
    EXPECT_EQ(cursor_monitor_size(xvfb_.name()), c.size) << c.x << "," << c.y;
  }
  xvfb_.kill();
  EXPECT_EQ(cursor_monitor_size(xvfb_.name()), std::nullopt) << "no display, no size";
}

// The DeskOpen a desk child sends, as a host receives it: after the clock probes it refuses.
msg::DeskOpen desk_open_as_sent(const DeskViewerSettings& settings) {
  auto pair = test::make_channel_pair();
  auto host = std::async(std::launch::async, [&]() -> std::optional<msg::DeskOpen> {
    for (;;) {
      auto received = recv_control(*pair.responder);
      if (!received) return std::nullopt;
      // open sends its clock probes before DeskOpen, so they have to be answered for the message
      // to come at all.
      if (answer_desk_time(*pair.responder, *received)) continue;
      if (const auto* open = std::get_if<msg::DeskOpen>(&*received)) {
        (void)send_msg(*pair.responder, msg::DeskBye{"só olhando"});
        return *open;
      }
      // Another kind of message ends the wait without a value, which fails the check on open
      // below.
      return std::nullopt;
    }
  });
  auto session = DeskViewerSession::open(pair.initiator, settings, std::make_shared<PictureSlot>(),
                                         SystemClock::instance(), [](std::string) {});
  EXPECT_FALSE(session);
  if (!session) {
    EXPECT_EQ(session.error().message(), "anfitrião não abriu a mesa: só olhando");
  }
  auto open = host.get();
  EXPECT_TRUE(open) << "no DeskOpen came";
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded above
  // and an empty message lets the caller go on.
  return open.value_or(msg::DeskOpen{});
}

TEST_F(DeskViewerMonitors, DeskOpenSaysWhatThisComputerDecodesAndItsMonitorSize) {
  DeskArgs args;
  args.monitor = 1;
  const struct {
    bool hevc_decoder;
    int x, y;
    std::vector<std::string> codecs;
    std::optional<std::pair<uint32_t, uint32_t>> view;
  } cases[] = {
      {true, 400, 100, {"hevc", "h264"}, std::pair<uint32_t, uint32_t>{640, 480}},
      {false, 20, 20, {"h264"}, std::pair<uint32_t, uint32_t>{256, 144}},
  };
  for (const auto& c : cases) {
    // The pointer is placed before the settings are built, since the size sent is that of the
    // monitor under it: x = 400 is on the second monitor, x = 20 on the first.
    test::XClient(xvfb_.name()).warp(c.x, c.y);
    const msg::DeskOpen open =
        desk_open_as_sent(desk_viewer_settings(args, "anfitrião", c.hevc_decoder, xvfb_.name()));
    EXPECT_EQ(open.codecs, c.codecs) << c.hevc_decoder;
    EXPECT_EQ(open.view, c.view) << c.hevc_decoder;
    EXPECT_EQ(open.monitor, 1u);
    // args sets neither the rate nor the bandwidth, so 60 and 60000 are the defaults.
    EXPECT_EQ(open.fps, 60u);
    EXPECT_EQ(open.max_kbps, 60000u);
    EXPECT_EQ(open.os, "linux");
    EXPECT_EQ(open.key.size(), 64u);
  }
  // A computer whose monitor cannot be measured sends null.
  xvfb_.kill();
  EXPECT_EQ(desk_open_as_sent(desk_viewer_settings(args, "anfitrião", false, xvfb_.name())).view,
            std::nullopt);
}

}  // namespace
}  // namespace tovra::desk
