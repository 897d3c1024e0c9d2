// The program's input sharing without a display: no monitor list, no capture, and the daemon's
// hooks still work.
#include "daemon/x11_input_sharing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "daemon/daemon_fixture.h"
#include "daemon/session.h"
#include "input/x11_inject.h"
#include "state/event_bus.h"
#include "state/panic.h"
#include "support/xvfb.h"

namespace tovra::test {
namespace {

class X11InputSharingWithoutDisplay : public DaemonFixture {
 protected:
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv no_input_{"TOVRA_NO_INPUT", std::nullopt};
};

TEST_F(X11InputSharingWithoutDisplay, DaemonKeepsNoMonitorsAndStartsNoCapture) {
  Device local{"Sala"};
  Device peer{"Cozinha"};
  pair_with({&peer});
  DaemonConfig config;
  use_x11_input_sharing(config);
  EXPECT_EQ(config.services.input_monitors(), std::nullopt);
  EXPECT_EQ(config.services.monitor_numbers({Rect{0, 0, 10, 10}, Rect{10, 0, 10, 10}}),
            (std::vector<uint32_t>{1, 2}));

  auto state = make_state(local, 0, config.services);
  EXPECT_EQ(state->local_monitors.copy(), std::nullopt);
  ASSERT_TRUE(config.hooks.start_input_forwarding);
  config.hooks.start_input_forwarding(state);
  EXPECT_TRUE(state->input_started.copy());

  // A placed computer that reported its screens is still routed to (input from here cannot be
  // captured, but the route and the session arms work).
  auto pair = connect_devices(local, peer, NoiseRole::responder);
  state->connections.with_lock([&](auto& m) { m[peer.id()] = pair.local; });
  state->peer_os.with_lock([&](auto& m) { m[peer.id()] = "linux"; });
  state->settings.with_lock([&](Settings& s) {
    s.placement[peer.id()] = Placement{Edge::right, 0.5, {}, {}, 1};
  });
  SessionContext session{state, pair.local, peer.id(), "Cozinha", false, nullptr};
  state->services.session_message(session, msg::Screen{1920, 1080, {}, {}});
  EXPECT_EQ(state->input_route.copy(), pair.local);
  // Input from the peer is not taken: this computer keeps no monitor list.
  state->services.session_message(session, msg::Input{input_event::Enter{1, 1}});
  EXPECT_FALSE(session.entered);
  state->services.session_ended(session);
}

TEST(WaylandSession, FromTheSessionsVariables) {
  const struct {
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    bool wayland;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"wayland-0", std::nullopt, true},
      {"", std::nullopt, false},           {std::nullopt, "wayland", true},
      {std::nullopt, "x11", false},        {"", "tty", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wayland_session(c.wayland_display, c.session_type), c.wayland)
        << c.wayland_display.value_or("-") << " " << c.session_type.value_or("-");
  }
}

// In a Wayland session the X display (here a real one) reaches only X programs: input sharing
// stays off and says why, and the rest of the daemon's hooks still work.
TEST(X11InputSharingInWayland, StaysOffAndSaysWhy) {
  Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb indisponível";
  ScopedEnv display{"DISPLAY", xvfb.name()};
  ScopedEnv wayland{"WAYLAND_DISPLAY", "wayland-0"};
  ScopedEnv no_input{"TOVRA_NO_INPUT", std::nullopt};
  auto events = subscribe_events();
  DaemonConfig config;
  use_x11_input_sharing(config);
  EXPECT_TRUE(wait_for_log(events, std::string(kWaylandLine)));
  EXPECT_EQ(config.services.input_monitors(), std::nullopt);
}

// A fatal error on the controlled computer: the std::terminate hook lets go of the keys injected
// for the controlling peer before the process ends, so nothing stays down on the display.
TEST(X11InputSharingDeathTest, FatalErrorReleasesInjectedKeys) {
  Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb indisponível";
  XClient watcher(xvfb.name());
  ASSERT_TRUE(watcher.connected());
  constexpr int kKeyA = 38;
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_fatal_cleanup([] { end_input_sharing(std::chrono::milliseconds(2000)); });
        auto sink = X11InjectSink::create({.display_name = xvfb.name()});
        if (sink) {
          (*sink)->key(ScanCode{0x1E, false}, KeyDirection::press);
          (*sink)->sync();
          std::terminate();
        }
      },
      "");
  const auto down = watcher.keys_down();
  EXPECT_EQ(std::find(down.begin(), down.end(), kKeyA), down.end());
}

}  // namespace
}  // namespace tovra::test
