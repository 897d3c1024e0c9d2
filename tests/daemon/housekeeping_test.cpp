// The housekeeping pass: Ping on every session, a changed monitor list sent once as Screen, and a
// re-dial of discovered peers; the loop runs on the options' clock.
#include <gtest/gtest.h>

#include "daemon/housekeeping.h"
#include "daemon_fixture.h"

namespace tovra::test {
namespace {

class Housekeeping : public DaemonFixture {
 protected:
  Device local{"Sala"};
  Device peer{"Cozinha"};
};

TEST_F(Housekeeping, PingThenScreenOnlyWhenTheMonitorsChange) {
  auto monitors = std::make_shared<Guarded<std::optional<std::vector<Rect>>>>();
  DaemonServices services;
  services.input_monitors = [monitors] { return monitors->copy(); };
  // Screen goes out on a thread of its own; here that thread's work is done in place, so that
  // the messages of back-to-back passes keep their order.
  services.spawn = [](std::function<void()> body) {
    body();
    return true;
  };
  auto state = make_state(local, 0, services);
  auto pair = connect_devices(local, peer, NoiseRole::initiator);
  state->connections.with_lock([&](auto& map) { map[peer.id()] = pair.local; });
  auto events = subscribe_events();

  monitors->with_lock([](auto& list) { list = std::vector<Rect>{Rect{0, 0, 1280, 720}}; });
  housekeeping_pass(state);
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::Ping{}});
  EXPECT_EQ(*recv_control(*pair.remote), Msg(msg::Screen{1280, 720, {Rect{0, 0, 1280, 720}}, {1}}));

  // Unchanged: Ping only. Then the same monitors in another order count as a change.
  housekeeping_pass(state);
  monitors->with_lock([](auto& list) {
    list = std::vector<Rect>{Rect{1280, 0, 800, 600}, Rect{0, 0, 1280, 720}};
  });
  housekeeping_pass(state);
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::Ping{}});
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::Ping{}});
  EXPECT_EQ(*recv_control(*pair.remote),
            Msg(msg::Screen{800, 600, {Rect{1280, 0, 800, 600}, Rect{0, 0, 1280, 720}}, {1, 2}}));

  // No monitor left: the interface hears of it, the peers get no Screen.
  monitors->with_lock([](auto& list) { list = std::vector<Rect>{}; });
  housekeeping_pass(state);
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::Ping{}});
  EXPECT_FALSE(state->local_monitors.copy().has_value());
  int changed = 0;
  while (auto event = events.try_recv())
    changed += std::holds_alternative<ui_event::Changed>(*event);
  EXPECT_EQ(changed, 3);
}

TEST_F(Housekeeping, PeerThatReadsNothingDelaysNoOther) {
  auto state = make_state(local);
  auto frozen = connect_devices(local, peer, NoiseRole::initiator);
  Device other{"Quarto"};
  auto healthy = connect_devices(local, other, NoiseRole::initiator);
  // The frozen peer comes first in the pass.
  state->connections.with_lock([&](auto& map) {
    map["1-parado"] = frozen.local;
    map["2-vivo"] = healthy.local;
  });
  // Another thread is stuck sending to the frozen peer: more than the buffers hold, and the send
  // time-out of the channel is long.
  auto stuck = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> big(MAX_MESSAGE, 1);
    for (int i = 0; i < 3; ++i) {
      if (!send_data(*frozen.local, big)) return;
    }
  });
  std::this_thread::sleep_for(50ms);

  auto pass = std::async(std::launch::async, [&] { housekeeping_pass(state); });
  EXPECT_EQ(*recv_control(*healthy.remote), Msg{msg::Ping{}});
  EXPECT_EQ(pass.wait_for(kSafetyLimit), std::future_status::ready) << "the pass waited";
  EXPECT_EQ(state->connections.copy().size(), 2u) << "a busy session is not given up";

  shutdown_channel(*frozen.local);
  stuck.get();
}

TEST_F(Housekeeping, RedialsDiscoveredPairedPeersOnTheClock) {
  pair_with({&peer});
  // The loop never returns, so its clock must outlive the test: a waiter on a destroyed clock
  // would block the process's exit.
  ManualClock& clock = *new ManualClock();
  auto dials = std::make_shared<std::atomic<int>>(0);
  DaemonServices services;
  services.spawn = [dials](std::function<void()>) {
    ++*dials;
    return true;  // held back: the peer stays in `dialing`
  };
  DaemonOptions options = test_options();
  options.clock = &clock;
  options.housekeeping_interval = 5s;
  auto state = make_state(local, 0, services, options);
  state->discovered.with_lock([&](auto& m) { m[peer.id()] = record_for(peer, 9); });

  std::thread loop([state] { housekeeping_loop(state); });
  loop.detach();
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(*dials, 0) << "the first pass comes after one interval";
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return *dials == 1 && clock.sleepers() == 1; }));
  state->dialing.with_lock([](auto& set) { set.clear(); });
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return *dials == 2; }));
}

}  // namespace
}  // namespace tovra::test
