// The daemon session: the dial race settles on one connection on both sides, registration under
// the duplicate rule, what a displaced session may and may not clean up, the opening messages and
// the session time-out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "daemon/dial.h"
#include "daemon/liveness.h"
#include "daemon/session.h"
#include "daemon_fixture.h"
#include "state/device_list.h"
#include "support/file_fault.h"

namespace tovra::test {
namespace {

class TwoDaemons : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&a, &b});  // one peers.json serves both in-process devices
    // No housekeeping sends Ping here: sessions must outlast a slow run on their own.
    DaemonOptions options = test_options();
    options.session_timeout = 60s;
    a_state = make_state(a, a_acceptor.port(), counted(a_threads, gate), options);
    b_state = make_state(b, b_acceptor.port(), counted(b_threads, gate), options);
    a_acceptor.serve(a_state);
    b_acceptor.serve(b_state);
    a_state->discovered.with_lock([&](auto& m) { m[b.id()] = record_for(b, b_acceptor.port()); });
    b_state->discovered.with_lock([&](auto& m) { m[a.id()] = record_for(a, a_acceptor.port()); });
  }
  void TearDown() override {
    for (auto& state : {a_state, b_state}) {
      for (auto& session : state->all_sessions()) shutdown_channel(*session);
      EXPECT_TRUE(eventually([&] { return state->all_sessions().empty(); }));
    }
  }
  // Holds the daemon threads back at their start while closed, so that work begun meanwhile (two
  // dials) runs at once when it opens.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    void set(bool value) {
      {
        std::lock_guard lock(mutex);
        open = value;
      }
      opened.notify_all();
    }
    void pass() {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
  };
  // Daemon threads that count themselves while they run (connections, dials, sessions).
  static DaemonServices counted(const std::shared_ptr<std::atomic<int>>& running,
                                const std::shared_ptr<Gate>& gate) {
    DaemonServices services;
    services.spawn = [running, gate](std::function<void()> body) {
      ++*running;
      bool started = spawn_detached("teste", [running, gate, body = std::move(body)] {
        gate->pass();
        body();
        --*running;
      });
      if (!started) --*running;
      return started;
    };
    return services;
  }
  Device a{"Sala"};
  Device b{"Cozinha"};
  std::shared_ptr<std::atomic<int>> a_threads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> b_threads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Acceptor a_acceptor, b_acceptor;
  std::shared_ptr<DaemonState> a_state, b_state;
};

TEST_F(TwoDaemons, DialRaceKeepsTheConnectionTheLowerIdDialled) {
  const bool a_first = id_sorts_first(a.id(), b.id());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Both dials start before either runs: a session up first would keep the other side from
    // dialling at all, and the race would not take place.
    gate->set(false);
    dial_peer(b_state, a.id());
    dial_peer(a_state, b.id());
    const bool both_dialling =
        a_state->dialing.copy().size() == 1 && b_state->dialing.copy().size() == 1;
    gate->set(true);
    ASSERT_TRUE(both_dialling);
    // Settled: each side holds the connection that the lower id dialled, the same one, and runs
    // no thread but that session's (every other dial and connection has ended).
    ASSERT_TRUE(eventually([&] {
      if (*a_threads != 1 || *b_threads != 1) return false;
      auto on_a = a_state->session_of(b.id());
      auto on_b = b_state->session_of(a.id());
      return on_a && on_b && on_a->initiator() == a_first && on_b->initiator() == !a_first &&
             on_a->handshake_hash() == on_b->handshake_hash() && a_state->dialing.copy().empty() &&
             b_state->dialing.copy().empty();
    }));
    for (auto& session : a_state->all_sessions()) shutdown_channel(*session);
    ASSERT_TRUE(eventually([&] {
      return a_state->all_sessions().empty() && b_state->all_sessions().empty() &&
             *a_threads == 0 && *b_threads == 0;
    }));
  }
}

TEST_F(TwoDaemons, SilentPeerEndsTheSessionAfterItsTimeOut) {
  auto events = subscribe_events();
  auto state = make_state(a);  // 400 ms session time-out
  auto pair = connect_devices(a, b, NoiseRole::responder);
  std::thread session([&] { peer_session(state, pair.local, "Cozinha"); });
  EXPECT_TRUE(wait_for_log(events, "conectado a Cozinha"));
  // The peer never sends: 400 ms later the session is over.
  EXPECT_TRUE(wait_for_log(events, "desconectado de Cozinha"));
  session.join();
  EXPECT_TRUE(state->all_sessions().empty());
}

class SessionEnd : public DaemonFixture {};

TEST_F(SessionEnd, ArmThatThrowsStillCleansUpAndThePeerIsDialledAgain) {
  Device a{"Sala"}, b{"Cozinha"};
  pair_with({&a, &b});
  DaemonOptions options = test_options();
  options.session_timeout = 60s;
  // Sala's arms fail the way an allocation may: the exception leaves the session's thread.
  auto thrown = std::make_shared<std::atomic<int>>(0);
  DaemonServices throwing;
  throwing.session_message = [thrown](SessionContext&, const Msg& message) {
    if (std::holds_alternative<msg::Clipboard>(message)) {
      ++*thrown;
      throw std::bad_alloc();
    }
  };
  Acceptor a_acceptor, b_acceptor;
  auto a_state = make_state(a, a_acceptor.port(), throwing, options);
  auto b_state = make_state(b, b_acceptor.port(), {}, options);
  a_acceptor.serve(a_state);
  b_acceptor.serve(b_state);
  a_state->discovered.with_lock([&](auto& m) { m[b.id()] = record_for(b, b_acceptor.port()); });
  auto events = subscribe_events();

  dial_peer(a_state, b.id());
  ASSERT_TRUE(
      eventually([&] { return a_state->session_of(b.id()) && b_state->session_of(a.id()); }));
  auto first = a_state->session_of(b.id());
  ASSERT_TRUE(send_msg(*b_state->session_of(a.id()), msg::Clipboard{"texto"}));
  // The clean-up ran all the same: the entry is gone and the peer may be dialled again.
  EXPECT_TRUE(wait_for_log(events, "desconectado de Cozinha"));
  EXPECT_EQ(*thrown, 1);
  EXPECT_EQ(a_state->session_of(b.id()), nullptr);
  EXPECT_TRUE(a_state->dialing.copy().empty());
  dial_peer(a_state, b.id());
  ASSERT_TRUE(eventually([&] {
    auto again = a_state->session_of(b.id());
    return again && again != first;
  }));
  for (auto& state : {a_state, b_state}) {
    for (auto& session : state->all_sessions()) shutdown_channel(*session);
    EXPECT_TRUE(eventually([&] { return state->all_sessions().empty(); }));
  }
}

class Registration : public DaemonFixture {
 protected:
  Device local{"Sala"};
  Device peer{"Cozinha"};
  // The role on the local side of a connection that the duplicate rule prefers (or not).
  NoiseRole local_role(bool preferred) const {
    bool local_dials = preferred == id_sorts_first(local.id(), peer.id());
    return local_dials ? NoiseRole::initiator : NoiseRole::responder;
  }
};

TEST_F(Registration, LosingSessionIsShutAndLeavesDialing) {
  auto state = make_state(local);
  auto kept = connect_devices(local, peer, local_role(true));
  auto late = connect_devices(local, peer, local_role(false));
  ASSERT_TRUE(register_session(*state, kept.local));
  state->dialing.with_lock([&](auto& set) { set.insert(peer.id()); });
  EXPECT_FALSE(register_session(*state, late.local));
  EXPECT_EQ(state->session_of(peer.id()), kept.local);
  EXPECT_FALSE(state->dialing.copy().contains(peer.id()));
  EXPECT_FALSE(recv_message(*late.remote)) << "the loser's connection is shut";
}

TEST_F(Registration, DisplacedSessionLeavesThePeerDataToItsSuccessor) {
  pair_with({&peer});
  int layouts_cleared = 0, ended = 0;
  DaemonServices services;
  services.clear_input_layout = [&] { ++layouts_cleared; };
  services.session_ended = [&](SessionContext&) { ++ended; };
  auto state = make_state(local, 0, services);
  auto events = subscribe_events();

  auto old_pair = connect_devices(local, peer, local_role(false));
  auto new_pair = connect_devices(local, peer, local_role(false));
  SessionContext old_session{state, old_pair.local, peer.id(), "Cozinha", false, nullptr};
  SessionContext new_session{state, new_pair.local, peer.id(), "Cozinha", false, nullptr};
  ASSERT_TRUE(register_session(*state, old_pair.local));
  state->input_route.with_lock([&](auto& route) { route = old_pair.local; });

  // The successor registers (a reconnect replaces a session that is not preferred) and stores
  // the peer's data before the displaced one has finished.
  ASSERT_TRUE(register_session(*state, new_pair.local));
  state->peer_screens.with_lock([&](auto& m) { m[peer.id()] = {Rect{0, 0, 800, 600}}; });
  state->peer_monitor_numbers.with_lock([&](auto& m) { m[peer.id()] = {1}; });
  state->peer_os.with_lock([&](auto& m) { m[peer.id()] = "linux"; });
  state->superhost_peers.with_lock([&](auto& s) { s.insert(peer.id()); });
  state->control_source.with_lock([&](auto& source) {
    source = ControlSource{peer.id(), "Cozinha"};
  });

  end_session(old_session);
  EXPECT_EQ(state->session_of(peer.id()), new_pair.local);
  EXPECT_TRUE(state->peer_screens.copy().contains(peer.id()));
  EXPECT_TRUE(state->peer_monitor_numbers.copy().contains(peer.id()));
  EXPECT_TRUE(state->peer_os.copy().contains(peer.id()));
  EXPECT_TRUE(state->superhost_peers.copy().contains(peer.id()));
  EXPECT_EQ(state->control_source.copy(), (ControlSource{peer.id(), "Cozinha"}));
  // Its own input route goes with it.
  EXPECT_FALSE(state->input_route.copy().has_value());
  EXPECT_EQ(layouts_cleared, 1);
  EXPECT_EQ(ended, 1);

  end_session(new_session);
  EXPECT_TRUE(state->all_sessions().empty());
  EXPECT_FALSE(state->peer_screens.copy().contains(peer.id()));
  EXPECT_FALSE(state->peer_monitor_numbers.copy().contains(peer.id()));
  EXPECT_FALSE(state->peer_os.copy().contains(peer.id()));
  EXPECT_FALSE(state->superhost_peers.copy().contains(peer.id()));
  EXPECT_FALSE(state->control_source.copy().has_value());
  EXPECT_EQ(ended, 2);

  // Only the registered session's end is announced: one "desconectado", one controlReturned.
  int disconnected = 0, returned = 0;
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) {
      disconnected += log->text == "desconectado de Cozinha";
    }
    returned += std::holds_alternative<ui_event::ControlReturned>(*event);
  }
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(returned, 1);
}

TEST_F(Registration, OpeningMessagesAndArms) {
  pair_with({&peer});
  std::vector<Msg> armed;
  std::mutex armed_mutex;
  DaemonServices services;
  services.input_monitors = [] {
    return std::optional<std::vector<Rect>>{{Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}}};
  };
  services.session_message = [&](SessionContext&, const Msg& message) {
    std::lock_guard guard(armed_mutex);
    armed.push_back(message);
  };
  auto state = make_state(local, 0, services);
  state->settings.with_lock([&](Settings& s) {
    s.super_host = true;
    s.placement[peer.id()] = Placement{Edge::left, 0.3, std::nullopt, std::nullopt, 7};
    s.phone_screens["phone"] = PhoneScreen{local.id(), 2, 9};
  });
  state->discovered.with_lock([&](auto& m) { m[peer.id()] = record_for(peer, 9); });

  auto pair = connect_devices(local, peer, NoiseRole::responder);
  std::thread session([&] { peer_session(state, pair.local, "Cozinha"); });

  EXPECT_EQ(next_control(*pair.remote), Msg{msg::SuperHost{true}});
  EXPECT_EQ(
      next_control(*pair.remote),
      Msg(msg::Screen{1920, 1080, {Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}}, {1, 2}}));
  // The stored edge is this side's; Arrange says it from the peer's side.
  EXPECT_EQ(next_control(*pair.remote),
            Msg(msg::Arrange{Edge::right, 0.3, std::nullopt, std::nullopt, 7}));
  // A computer (its record says linux) with a placement already: no automatic placement.
  EXPECT_EQ(next_control(*pair.remote),
            Msg(msg::PhoneScreens{{{"phone", PhoneScreen{local.id(), 2, 9}}}}));
  EXPECT_EQ(state->peer_os.copy().at(peer.id()), "linux");
  EXPECT_EQ(find_peer(peer.id())->os, "linux");

  ASSERT_TRUE(send_msg(*pair.remote, msg::Ping{}));
  ASSERT_TRUE(send_msg(*pair.remote, msg::Unknown{}));
  ASSERT_TRUE(send_msg(*pair.remote, msg::Clipboard{"olá"}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(armed_mutex);
    return !armed.empty();
  }));
  shutdown_channel(*pair.remote);
  session.join();
  ASSERT_EQ(armed.size(), 1u) << "Ping and Unknown never reach an arm";
  EXPECT_EQ(armed[0], Msg{msg::Clipboard{"olá"}});
}

// The session's signs of life on the test's clock: silent after the limit, told on the status line
// while input is routed to it, and back with its next message, which refreshes the route and gives
// the computer the clipboard again. A computer is given the clipboard when its session opens too.
TEST_F(Registration, SilenceAndAnswerOfAComputersSession) {
  pair_with({&peer});
  ManualClock clock;
  DaemonOptions options = test_options();
  options.clock = &clock;
  options.session_timeout = 60s;
  // The pushes run on the daemon's detached threads: the hooks own what they count in.
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto computer_pushes = std::make_shared<std::atomic<int>>(0);
  DaemonServices services;
  services.refresh_input_layout = [refreshes](const std::shared_ptr<DaemonState>&) {
    ++*refreshes;
  };
  services.push_clipboard_to_peer = [computer_pushes](std::shared_ptr<DaemonState>,
                                                      std::shared_ptr<SecureChannel>,
                                                      bool to_phone) {
    if (!to_phone) ++*computer_pushes;
  };
  auto state = make_state(local, 0, services, options);
  state->settings.with_lock([&](Settings& s) {
    s.placement[peer.id()] = Placement{Edge::right, 0.5, {}, {}, 9};
  });
  state->discovered.with_lock([&](auto& m) { m[peer.id()] = record_for(peer, 9); });
  auto events = subscribe_events();
  auto pair = connect_devices(local, peer, NoiseRole::responder);
  std::thread session([&] { peer_session(state, pair.local, "Cozinha"); });
  ASSERT_TRUE(wait_for_log(events, "conectado a Cozinha"));
  EXPECT_TRUE(eventually([&] { return *computer_pushes == 1; })) << "given the clipboard at open";
  ASSERT_TRUE(eventually([&] { return state->contact.copy().contains(peer.id()); }));
  state->input_route.with_lock([&](auto& route) { route = pair.local; });

  clock.advance(options.silence_limit + 1s);
  EXPECT_TRUE(peer_silent(*state, peer.id()));
  liveness_pass(state);
  EXPECT_TRUE(wait_for_log(
      events, fmt::format("{} não responde há 13 s; o mouse não passa para lá até ele responder",
                          peer_display_name(peer.id()))));
  int refreshed = *refreshes;

  ASSERT_TRUE(send_msg(*pair.remote, msg::Ping{}));
  EXPECT_TRUE(
      wait_for_log(events, fmt::format("{} respondeu de novo", peer_display_name(peer.id()))));
  EXPECT_TRUE(eventually([&] { return *computer_pushes == 2 && *refreshes > refreshed; }));
  EXPECT_FALSE(peer_silent(*state, peer.id()));

  shutdown_channel(*pair.remote);
  session.join();
  EXPECT_FALSE(state->contact.copy().contains(peer.id())) << "the ended session's entry goes";
}

TEST_F(Registration, NewComputerIsPlacedByTheLowerId) {
  pair_with({&peer});
  auto state = make_state(local);
  state->discovered.with_lock([&](auto& m) { m[peer.id()] = record_for(peer, 9); });
  auto pair = connect_devices(local, peer, NoiseRole::responder);
  std::thread session([&] { peer_session(state, pair.local, "Cozinha"); });
  Msg first = next_control(*pair.remote);
  shutdown_channel(*pair.remote);
  session.join();
  if (id_sorts_first(local.id(), peer.id())) {
    EXPECT_EQ(first, Msg(msg::Arrange{Edge::left, 0.5, std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(load_settings().placement.at(peer.id()),
              (Placement{Edge::right, 0.5, std::nullopt, std::nullopt, 1}));
  } else {
    EXPECT_EQ(first, Msg(msg::PhoneScreens{}));
    EXPECT_FALSE(load_settings().placement.contains(peer.id()));
  }
}

// A freshly paired computer (no os in peers.json) whose session opens before discovery has seen
// it: what it sends that only a computer's session takes waits for its os, which only a record of
// the session's own address may tell.
TEST_F(Registration, OsLearnedAfterTheSessionOpensAppliesWhatWasHeldBack) {
  pair_with({&peer});
  struct Handled {
    std::string tag;
    PeerKind kind;
  };
  auto handled = std::make_shared<Guarded<std::vector<Handled>>>();
  DaemonServices services;
  services.session_message = [handled](SessionContext& session, const Msg& message) {
    DaemonState& state = *session.state;
    PeerKind kind = peer_kind(session.peer_id, [&state](const std::string& id) {
      return state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
        auto found = map.find(id);
        if (found == map.end()) return std::nullopt;
        return found->second;
      });
    });
    handled->with_lock([&](auto& list) {
      list.push_back({std::string(msg_variant_name(message)), kind});
    });
  };
  DaemonOptions options = test_options();
  options.session_timeout = 60s;
  auto state = make_state(local, 0, services, options);
  auto pair = connect_devices(local, peer, NoiseRole::responder);
  set_recv_timeout(*pair.remote, 5s);
  std::thread session([&] { peer_session(state, pair.local, "Cozinha"); });

  ASSERT_TRUE(send_msg(*pair.remote, msg::Screen{1920, 1080, {Rect{0, 0, 1920, 1080}}, {1}}));
  ASSERT_TRUE(send_msg(*pair.remote, msg::Arrange{Edge::left, 0.5, {}, {}, 7}));
  ASSERT_TRUE(send_msg(*pair.remote, msg::Input{input_event::Enter{5, 5}}));
  ASSERT_TRUE(
      eventually([&] { return state->discovered.copy().session_addrs.contains(peer.id()); }));

  // A record on another address says nothing about the session's peer.
  record_discovery(state, Found{peer.id(), "Cozinha", {{10, 9, 9, 9}}, 4001, false, "android"});
  ASSERT_TRUE(send_msg(*pair.remote, msg::Ping{}));
  EXPECT_FALSE(state->peer_os.copy().contains(peer.id()));
  EXPECT_TRUE(handled->copy().empty()) << "held back while the peer's kind is unknown";

  // The record of the address the session is connected over tells it.
  record_discovery(state, Found{peer.id(), "Cozinha", {{127, 0, 0, 1}}, 4001, false, "linux"});
  EXPECT_EQ(state->peer_os.copy().at(peer.id()), "linux");
  EXPECT_EQ(find_peer(peer.id())->os, "linux") << "stored in peers.json";

  ASSERT_TRUE(send_msg(*pair.remote, msg::Ping{}));
  ASSERT_TRUE(eventually([&] { return handled->copy().size() == 3; }));
  auto list = handled->copy();
  EXPECT_EQ(list[0].tag, "Screen");
  EXPECT_EQ(list[1].tag, "Arrange");
  EXPECT_EQ(list[2].tag, "Input");
  for (const Handled& h : list) EXPECT_EQ(h.kind, PeerKind::computer) << h.tag;

  // The computer's own steps ran as well: the phone screens went to it.
  bool phone_screens = false;
  while (!phone_screens) {
    auto message = recv_control(*pair.remote);
    ASSERT_TRUE(message) << message.error().chain();
    phone_screens = std::holds_alternative<msg::PhoneScreens>(*message);
  }
  shutdown_channel(*pair.remote);
  session.join();
}

}  // namespace
}  // namespace tovra::test

namespace tovra::test {

// settings.json unreadable at start (a passing system failure): the daemon runs on the defaults,
// and its first change reads the file again instead of writing the defaults over a whole file.
TEST_F(DaemonFixture, SettingsUnreadAtStartAreReadBeforeTheFirstChange) {
  Settings stored;
  stored.super_host = true;
  stored.placement["outro"] = Placement{Edge::top, 0.25, std::nullopt, std::nullopt, 3};
  ASSERT_TRUE(save_settings(stored));
  auto state = make_state(Device{"Sala"});
  state->settings_unread.store(true);
  auto add_peer = [](Settings& s) {
    s.placement["novo"] = Placement{Edge::right, 0.5, std::nullopt, std::nullopt, 1};
    return true;
  };

  auto refused = [&] {
    FileFault fault(FileStep::open, EMFILE);
    return change_settings(*state, add_peer);
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(load_settings(), stored) << "nothing written while the file cannot be read";
  EXPECT_TRUE(state->settings_unread.load());

  ASSERT_TRUE(change_settings(*state, add_peer));
  Settings expected = stored;
  add_peer(expected);
  EXPECT_EQ(load_settings(), expected);
  EXPECT_EQ(state->settings.copy(), expected);
  EXPECT_FALSE(state->settings_unread.load());
}

}  // namespace tovra::test
