// Input sharing in the daemon on fakes: the session arms, the route refresh and the forwarding
// step, with real channels between the computers and a recording capture and sink.
#include "daemon/input_sharing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "daemon/daemon_fixture.h"
#include "daemon/liveness.h"
#include "fakes/fake_input_platform.h"
#include "state/change_stamp.h"

namespace tovra::test {
namespace {

// The capture as the daemon sees it: the layouts installed and the sending end of local input.
struct FakeCapture {
  std::mutex mutex;
  std::vector<InputLayout> layouts;
  std::optional<mpsc::Sender<InputEvent>> events;
  std::function<void(const InputLayout&)> on_apply;

  std::vector<InputLayout> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(layouts, {});
  }
  // Local input, from the test or from a layout being applied on the forwarding thread.
  void send(InputEvent event) {
    std::lock_guard lock(mutex);
    if (events) events->send(std::move(event));
  }
  // The capture ends: the forwarding thread runs out of events.
  void end() {
    std::lock_guard lock(mutex);
    events.reset();
  }
};

class InputSharingTest : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&peer_a, &peer_b});
    DaemonServices services;
    services.input_monitors = [] {
      return std::optional<std::vector<Rect>>{{Rect{0, 0, 1920, 1080}}};
    };
    // The forwarding thread calls back into this fixture: it is joined before the fixture goes.
    services.spawn = [this](std::function<void()> body) {
      std::lock_guard lock(threads_mutex);
      threads.emplace_back(std::move(body));
      return true;
    };
    InputPlatform platform;
    platform.start_capture = [this]() -> std::optional<StartedCapture> {
      auto [sender, receiver] = mpsc::channel<InputEvent>();
      std::lock_guard lock(capture.mutex);
      capture.events = std::move(sender);
      // Like the platform's capture, it ends its events when the daemon lets it go.
      auto ends = std::shared_ptr<void>(nullptr, [this](void*) { capture.end(); });
      return StartedCapture{std::move(receiver),
                            [this](const InputLayout& layout) {
                              if (capture.on_apply) capture.on_apply(layout);
                              std::lock_guard lock(capture.mutex);
                              capture.layouts.push_back(layout);
                            },
                            std::move(ends)};
    };
    platform.new_injection = [this]() -> std::optional<InjectionTarget> {
      auto sink = std::make_unique<fakes::RecordingInjectSink>();
      fakes::RecordingInjectSink* raw = sink.get();
      sinks.push_back(raw);
      InjectionTarget target{std::move(sink), [] { return Rect{0, 0, 1920, 1080}; }, {}};
      target.release_now = [raw] { raw->release_all(); };
      return target;
    };
    platform.clock = &clock;
    platform.release_injected = [this] { ++injected_releases; };
    platform.drag_step = [this](const DaemonSession& route, const InputEvent& event) {
      return drag_step && drag_step(route, event);
    };
    sharing = std::make_shared<InputSharing>(std::move(platform));
    DaemonStartHooks hooks;
    InputSharing::install(sharing, services, hooks);
    state = make_state(local, 0, std::move(services), options);
    for (const Device* peer : {&peer_a, &peer_b}) {
      state->peer_os.with_lock([&](auto& m) { m[peer->id()] = "linux"; });
    }
  }
  void TearDown() override {
    EXPECT_TRUE(sharing->stop_input_forwarding(kSafetyLimit));
    capture.end();
    std::lock_guard lock(threads_mutex);
    for (std::thread& thread : threads) thread.join();
  }

  // A live session of `peer` registered in the state, with the peer's end of the channel.
  struct Live {
    SessionContext context;
    std::shared_ptr<SecureChannel> remote;
  };
  Live connect(const Device& peer, std::string name) {
    auto pair = connect_devices(local, peer, NoiseRole::responder);
    set_recv_timeout(*pair.remote, 3s);
    state->connections.with_lock([&](auto& m) { m[peer.id()] = pair.local; });
    return Live{SessionContext{state, pair.local, peer.id(), std::move(name), false, nullptr},
                pair.remote};
  }
  void place(const Device& peer, Placement placement = {Edge::right, 0.5, {}, {}, 1}) {
    state->settings.with_lock([&](Settings& s) { s.placement[peer.id()] = placement; });
  }
  void report_screens(Live& live, std::vector<Rect> monitors) {
    sharing->on_screen(live.context, msg::Screen{0, 0, std::move(monitors), {}});
  }
  std::optional<Placement> placement_of(const Device& peer) {
    return state->settings.with_lock([&](Settings& s) -> std::optional<Placement> {
      auto found = s.placement.find(peer.id());
      if (found == s.placement.end()) return std::nullopt;
      return found->second;
    });
  }

  // SetUpOrder swaps them so that `peer_a`'s id sorts first; their names go with them.
  Device local{"Escritório"};
  Device peer_a{"Sala"};
  Device peer_b{"Cozinha"};
  ManualClock clock;
  DaemonOptions options = test_options();
  FakeCapture capture;
  std::atomic<int> injected_releases{0};
  std::function<bool(const DaemonSession&, const InputEvent&)> drag_step;
  std::vector<fakes::RecordingInjectSink*> sinks;
  std::shared_ptr<InputSharing> sharing;
  std::shared_ptr<DaemonState> state;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;

  void SetUpOrder() {
    if (!id_sorts_first(peer_a.id(), peer_b.id())) std::swap(peer_a, peer_b);
  }
};

TEST_F(InputSharingTest, ScreenStoresOnlyAComputersMonitors) {
  struct Case {
    const char* scenario;
    std::string os;
    msg::Screen screen;
    std::optional<std::vector<Rect>> stored;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no monitors: one of w x h", "linux", {1920, 1080, {}, {}}, {{Rect{0, 0, 1920, 1080}}}},
      {"sizes saturate, NaN is 0",
       "windows",
       {1e12, nan, {}, {}},
       {{Rect{0, 0, std::numeric_limits<int32_t>::max(), 0}}}},
      {"monitors win over w x h",
       "macos",
       {5, 5, {Rect{-1280, 0, 1280, 1024}}, {3}},
       {{Rect{-1280, 0, 1280, 1024}}}},
      {"a phone changes nothing", "android", {1920, 1080, {}, {}}, std::nullopt},
      {"an unknown device changes nothing", "", {1920, 1080, {}, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    state->peer_screens.with_lock([](auto& m) { m.clear(); });
    state->peer_os.with_lock([&](auto& m) { m[peer_a.id()] = c.os; });
    auto live = connect(peer_a, "Sala");
    sharing->on_screen(live.context, c.screen);
    auto screens = state->peer_screens.copy();
    if (c.stored) {
      EXPECT_EQ(screens[peer_a.id()], *c.stored);
    } else {
      EXPECT_FALSE(screens.contains(peer_a.id()));
    }
  }
}

TEST_F(InputSharingTest, ScreenHintNamesTheEdgeUnlessDerozUzerIsOn) {
  struct Case {
    const char* scenario;
    std::optional<Edge> placed;
    bool local_super_host;
    bool peer_super_host;
    std::optional<std::string> hint;
  };
  const std::string text =
      "teclado e mouse: leve o cursor até a borda {} de um monitor que não tenha outro desse lado "
      "para controlar Sala";
  auto with_edge = [&](std::string_view edge) {
    std::string line = text;
    line.replace(line.find("{}"), 2, edge);
    return line;
  };
  const Case cases[] = {
      {"placed on top", Edge::top, false, false, with_edge("de cima")},
      {"placed on the left", Edge::left, false, false, with_edge("esquerda")},
      {"no placement, no default edge", std::nullopt, false, false, std::nullopt},
      {"Deroz Uzer on here", Edge::right, true, false, std::nullopt},
      {"Deroz Uzer on the peer", Edge::right, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    state->settings.with_lock([&](Settings& s) {
      s.placement.clear();
      if (c.placed) s.placement[peer_a.id()] = Placement{*c.placed, 0.5, {}, {}, 1};
      s.super_host = c.local_super_host;
    });
    state->superhost_peers.with_lock([&](auto& set) {
      set.clear();
      if (c.peer_super_host) set.insert(peer_a.id());
    });
    auto events = subscribe_events();
    auto live = connect(peer_a, "Sala");
    sharing->on_screen(live.context, msg::Screen{1920, 1080, {}, {}});
    std::vector<std::string> lines;
    while (auto event = events.try_recv()) {
      if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
    }
    if (c.hint) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.hint});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST_F(InputSharingTest, ArrangeDecidesByStampOffsetAndPosition) {
  auto live = connect(peer_a, "Sala");
  report_screens(live, {Rect{0, 0, 3840, 2160}});
  const uint64_t now = clock.unix_millis();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* scenario;
    std::optional<Placement> stored;
    msg::Arrange arrange;
    std::optional<Placement> expected;
  };
  const Case cases[] = {
      {"new: taken, position mirrored and scaled", std::nullopt,
       msg::Arrange{Edge::left, 0.25, 0.5, -1.0, 10}, Placement{Edge::left, 0.25, -1.0, 2.0, 10}},
      {"x without y: no position", std::nullopt, msg::Arrange{Edge::top, 0.5, 0.5, {}, 10},
       Placement{Edge::top, 0.5, {}, {}, 10}},
      {"offset above 1 held at 1", std::nullopt, msg::Arrange{Edge::right, 1.7, {}, {}, 10},
       Placement{Edge::right, 1.0, {}, {}, 10}},
      {"offset below 0 held at 0", std::nullopt, msg::Arrange{Edge::right, -0.2, {}, {}, 10},
       Placement{Edge::right, 0.0, {}, {}, 10}},
      {"a non-finite position is none", std::nullopt, msg::Arrange{Edge::left, 0.5, inf, 1.0, 10},
       Placement{Edge::left, 0.5, {}, {}, 10}},
      {"older than the stored one: ignored", Placement{Edge::top, 0.5, {}, {}, 20},
       msg::Arrange{Edge::left, 0.5, {}, {}, 19}, Placement{Edge::top, 0.5, {}, {}, 20}},
      {"the same within 0.02: stored stays", Placement{Edge::left, 0.5, {}, {}, 20},
       msg::Arrange{Edge::left, 0.51, {}, {}, 30}, Placement{Edge::left, 0.5, {}, {}, 20}},
      {"a stamp far ahead is held to now plus the allowance", std::nullopt,
       msg::Arrange{Edge::bottom, 0.5, {}, {}, now + 86'400'000},
       Placement{
           Edge::bottom, 0.5, {}, {}, now + static_cast<uint64_t>(kPeerStampAllowance.count())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    state->settings.with_lock([&](Settings& s) {
      s.placement.erase(peer_a.id());
      if (c.stored) s.placement[peer_a.id()] = *c.stored;
    });
    sharing->on_arrange(live.context, c.arrange);
    EXPECT_EQ(placement_of(peer_a), c.expected);
  }
  EXPECT_EQ(load_settings().placement.at(peer_a.id()).edge, Edge::bottom) << "saved";
}

TEST_F(InputSharingTest, TwoComputersOfOneNameKeepTheirControlApart) {
  // Both peers are called "Sala": only the id tells whose control it is.
  auto a = connect(peer_a, "Sala");
  auto b = connect(peer_b, "Sala");
  place(peer_a);
  place(peer_b);
  sharing->on_input(a.context, msg::Input{input_event::Enter{10, 10}});
  ASSERT_EQ(state->control_source.copy(), (ControlSource{peer_a.id(), "Sala"}));

  // The other one's session ends: the control of the first stays.
  SessionContext ended_b = b.context;
  end_session(ended_b);
  EXPECT_EQ(state->control_source.copy(), (ControlSource{peer_a.id(), "Sala"}));

  // The second one comes back and takes control; the first one's Leave leaves it alone.
  auto b_again = connect(peer_b, "Sala");
  state->peer_os.with_lock([&](auto& m) { m[peer_b.id()] = "linux"; });
  sharing->on_input(b_again.context, msg::Input{input_event::Enter{10, 10}});
  ASSERT_EQ(state->control_source.copy(), (ControlSource{peer_b.id(), "Sala"}));
  sharing->on_input(a.context, msg::Input{input_event::Leave{}});
  EXPECT_EQ(state->control_source.copy(), (ControlSource{peer_b.id(), "Sala"}));
  sharing->on_input(b_again.context, msg::Input{input_event::Leave{}});
  EXPECT_EQ(state->control_source.copy(), std::nullopt);
}

TEST_F(InputSharingTest, InputIsTakenOnlyFromAPlacedComputerThatEntered) {
  auto live = connect(peer_a, "Sala");
  sharing->on_input(live.context, msg::Input{input_event::Enter{10, 10}});
  sharing->on_input(live.context, msg::Input{input_event::Move{20, 20, 1, 1}});
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_TRUE(sinks[0]->actions.empty()) << "no placement: the Enter and what follows dropped";
  EXPECT_FALSE(live.context.entered);

  place(peer_a);
  sharing->on_input(live.context, msg::Input{input_event::Enter{10, 10}});
  EXPECT_TRUE(live.context.entered);
  EXPECT_EQ(state->control_source.copy(), (ControlSource{peer_a.id(), "Sala"}));
  sharing->on_input(live.context, msg::Input{input_event::Key{0x04, true}});
  sharing->on_input(live.context, msg::Input{input_event::Button{0, true}});
  EXPECT_EQ(sinks[0]->still_down().size(), 2u);

  // Input switched off while the peer controls here: the peer's Leave still ends the control and
  // leaves nothing held.
  state->settings.with_lock([](Settings& s) { s.input = false; });
  sharing->on_input(live.context, msg::Input{input_event::Key{0x05, true}});
  EXPECT_TRUE(sinks[0]->still_down().empty());
  sharing->on_input(live.context, msg::Input{input_event::Leave{}});
  EXPECT_FALSE(live.context.entered);
  EXPECT_EQ(state->control_source.copy(), std::nullopt);
  EXPECT_TRUE(sinks[0]->still_down().empty());
}

TEST_F(InputSharingTest, SessionEndReleasesWhatIsHeld) {
  place(peer_a);
  auto live = connect(peer_a, "Sala");
  sharing->on_input(live.context, msg::Input{input_event::Enter{10, 10}});
  sharing->on_input(live.context, msg::Input{input_event::Key{0x04, true}});
  auto* sink = sinks.at(0);
  auto keep = live.context.extras;  // the sink outlives the session's hold for the check
  sharing->session_ended(live.context);
  EXPECT_TRUE(sink->still_down().empty());
}

TEST_F(InputSharingTest, RouteGoesToTheFirstPlacedComputerAndSkipsDerozUzer) {
  SetUpOrder();
  auto a = connect(peer_a, "Sala");
  auto b = connect(peer_b, "Cozinha");
  report_screens(a, {Rect{0, 0, 1280, 1024}});
  report_screens(b, {});  // an empty list is routed as one 1920 x 1080 monitor
  EXPECT_EQ(state->input_route.copy(), std::nullopt) << "nobody placed";

  place(peer_a);
  place(peer_b);
  sharing->refresh_input_layout(state);
  EXPECT_EQ(state->input_route.copy(), a.context.channel);
  EXPECT_TRUE(state->input_started.copy());

  state->peer_screens.with_lock([&](auto& m) { m[peer_b.id()] = {}; });
  state->superhost_peers.with_lock([&](auto& s) { s.insert(peer_a.id()); });
  capture.taken();
  sharing->refresh_input_layout(state);
  EXPECT_EQ(state->input_route.copy(), b.context.channel);
  auto layouts = capture.taken();
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0].link.kind, EdgeLinkKind::no_target) << "control of the old one ends first";
  EXPECT_EQ(layouts[1].remote_monitors, (std::vector<Rect>{Rect{0, 0, 1920, 1080}}));
  // The layout names its computer: control goes on across a re-applied layout only for it.
  EXPECT_EQ(layouts[1].peer, peer_b.id());
  EXPECT_EQ(injected_releases.load(), 0);

  state->settings.with_lock([](Settings& s) { s.paused = true; });
  sharing->refresh_input_layout(state);
  EXPECT_EQ(state->input_route.copy(), std::nullopt);
  layouts = capture.taken();
  ASSERT_FALSE(layouts.empty());
  EXPECT_EQ(layouts.back().link.kind, EdgeLinkKind::no_target);
  // Paused: what controlling peers hold here goes up at once, not at their next event.
  EXPECT_GE(injected_releases.load(), 1);
}

// The program ends while it controls another computer: its Leave is sent before the end goes on,
// and no later refresh installs a layout again.
TEST_F(InputSharingTest, ExitSendsTheLeaveAndInstallsNothingMore) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  ASSERT_TRUE(capture.events);
  capture.on_apply = [&](const InputLayout& layout) {
    if (layout.link.kind == EdgeLinkKind::no_target) capture.send(input_event::Leave{});
  };
  capture.send(input_event::Enter{100, 200});
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));

  EXPECT_TRUE(sharing->end_for_exit(5s));
  EXPECT_EQ(state->control_target.copy(), std::nullopt) << "the Leave went out before the return";
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
  capture.taken();
  sharing->refresh_input_layout(state);
  for (const InputLayout& layout : capture.taken()) {
    EXPECT_EQ(layout.link.kind, EdgeLinkKind::no_target);
  }
}

// The program ends while the forwarding thread is inside a step: the exit waits for the step, lets
// the capture go and returns only once the thread has left, so nothing it calls can be gone
// under it; local input after that reaches no step.
TEST_F(InputSharingTest, ExitStopsForwardingAndWaitsForItsThread) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  ASSERT_TRUE(capture.events);
  capture.on_apply = [&](const InputLayout& layout) {
    if (layout.link.kind == EdgeLinkKind::no_target) capture.send(input_event::Leave{});
  };
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<bool> exit_returned{false};
  std::atomic<int> steps_after_exit{0};
  drag_step = [&](const DaemonSession&, const InputEvent&) {
    if (exit_returned.load()) ++steps_after_exit;
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return false;
  };
  capture.send(input_event::Enter{100, 200});
  ASSERT_EQ(entered.get_future().wait_for(kSafetyLimit), std::future_status::ready);

  auto exit = std::async(std::launch::async, [&] {
    bool left = sharing->end_for_exit(kSafetyLimit);
    exit_returned.store(true);
    return left;
  });
  EXPECT_EQ(exit.wait_for(50ms), std::future_status::timeout)
      << "the step in progress is waited for";
  release.set_value();
  ASSERT_EQ(exit.wait_for(kSafetyLimit), std::future_status::ready);
  EXPECT_TRUE(exit.get());
  EXPECT_FALSE(capture.events) << "the capture was let go";
  capture.send(input_event::Move{1, 1, 1, 1});
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
  EXPECT_EQ(steps_after_exit.load(), 0);
}

TEST_F(InputSharingTest, OldComputerGetsItsLeaveBeforeTheNewOneGetsAnything) {
  SetUpOrder();
  auto a = connect(peer_a, "Sala");
  auto b = connect(peer_b, "Cozinha");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  report_screens(b, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  place(peer_b);
  sharing->refresh_input_layout(state);
  ASSERT_EQ(state->input_route.copy(), a.context.channel);

  sharing->forward_input_event(*state, input_event::Enter{5, 5});
  sharing->forward_input_event(*state, input_event::Move{6, 6, 1, 1});
  EXPECT_EQ(state->control_target.copy(), (ControlSource{peer_a.id(), peer_a.identity.name}));
  // The route moves to b while a is controlled; the capture's Leave comes after the change.
  state->settings.with_lock([&](Settings& s) { s.placement.erase(peer_a.id()); });
  sharing->refresh_input_layout(state);
  ASSERT_EQ(state->input_route.copy(), b.context.channel);
  sharing->forward_input_event(*state, input_event::Leave{});
  sharing->forward_input_event(*state, input_event::Enter{1, 1});

  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{5, 5}}));
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Move{6, 6, 1, 1}}));
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
  EXPECT_EQ(next_control(*b.remote), Msg(msg::Input{input_event::Enter{1, 1}}));
  EXPECT_EQ(state->control_target.copy(), (ControlSource{peer_b.id(), peer_b.identity.name}));
}

// The drag branches see every event with the routed session first; what they take never reaches
// the wire, and the local-only drag events never do.
TEST_F(InputSharingTest, DragStepTakesItsEventsBeforeTheWire) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  std::vector<InputEvent> seen;
  drag_step = [&](const DaemonSession& route, const InputEvent& event) {
    EXPECT_EQ(route, a.context.channel);
    seen.push_back(event);
    return std::holds_alternative<input_event::DragOut>(event) ||
           event == InputEvent{input_event::Button{0, false}};
  };
  const std::vector<InputEvent> events = {
      input_event::Enter{5, 5},      input_event::DragOut{{"/casa/a.txt"}},
      input_event::Button{0, false}, input_event::Button{1, false},
      input_event::DragBackAsk{},    input_event::Leave{},
  };
  for (const auto& event : events) sharing->forward_input_event(*state, event);
  EXPECT_EQ(seen, events);
  for (const InputEvent& sent :
       {InputEvent{input_event::Enter{5, 5}}, InputEvent{input_event::Button{1, false}},
        InputEvent{input_event::Leave{}}}) {
    EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{sent}));
  }
}

TEST_F(InputSharingTest, LostPeerEndsControlHere) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  sharing->forward_input_event(*state, input_event::Enter{5, 5});
  capture.taken();
  shutdown_channel(*a.context.channel);
  sharing->forward_input_event(*state, input_event::Move{6, 6, 1, 1});
  auto layouts = capture.taken();
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0].link.kind, EdgeLinkKind::no_target);
  EXPECT_EQ(state->control_target.copy(), std::nullopt);
}

// The computer controlled from here ends that control on its side: with a Leave of its own, or
// by ending its session. Either way control comes back here: the capture's layout is cleared,
// which gives the pointer and the keyboard back to this computer's screen, and nothing more goes
// to that computer. After its Leave the layout is installed again, so the pointer can cross once
// more; a Leave from a computer that is not controlled from here changes nothing.
TEST_F(InputSharingTest, ControlComesBackWhenTheControlledComputerEndsIt) {
  // Like the platform's capture, clearing the layout ends a control in progress with its Leave.
  std::atomic<bool> controlling{false};
  capture.on_apply = [&](const InputLayout& layout) {
    if (layout.link.kind == EdgeLinkKind::no_target && controlling.exchange(false)) {
      capture.send(input_event::Leave{});
    }
  };
  auto b = connect(peer_b, "Cozinha");
  const std::string ended_there =
      fmt::format("{} encerrou o controle de lá; teclado e mouse de volta para cá",
                  peer_display_name(peer_a.id()));
  for (bool session_ends : {true, false}) {
    SCOPED_TRACE(session_ends ? "its session ends" : "its Leave arrives");
    auto a = connect(peer_a, "Sala");
    // An ended session takes its os with it.
    state->peer_os.with_lock([&](auto& m) { m[peer_a.id()] = "linux"; });
    report_screens(a, {Rect{0, 0, 1920, 1080}});
    place(peer_a);
    sharing->refresh_input_layout(state);
    ASSERT_EQ(state->input_route.copy(), a.context.channel);
    controlling = true;
    capture.send(input_event::Enter{100, 200});
    EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));
    ASSERT_TRUE(eventually([&] { return state->control_target.copy().has_value(); }));
    capture.taken();
    auto events = subscribe_events();

    // Another computer's Leave is not about this control.
    sharing->on_input(b.context, msg::Input{input_event::Leave{}});
    EXPECT_TRUE(capture.taken().empty());
    EXPECT_TRUE(state->control_target.copy().has_value());

    if (session_ends) {
      end_session(a.context);
    } else {
      sharing->on_input(a.context, msg::Input{input_event::Leave{}});
    }
    auto layouts = capture.taken();
    ASSERT_FALSE(layouts.empty());
    EXPECT_EQ(layouts[0].link.kind, EdgeLinkKind::no_target);
    EXPECT_FALSE(controlling);
    EXPECT_TRUE(eventually([&] { return !state->control_target.copy().has_value(); }));
    if (session_ends) {
      EXPECT_EQ(state->input_route.copy(), std::nullopt);
      continue;
    }
    EXPECT_TRUE(wait_for_log(events, ended_there));
    EXPECT_NE(layouts.back().link.kind, EdgeLinkKind::no_target) << "the pointer may cross again";
    EXPECT_EQ(state->input_route.copy(), a.context.channel);
    // The capture's Leave still goes to it; a second Leave from it changes nothing more.
    EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
    sharing->on_input(a.context, msg::Input{input_event::Leave{}});
    EXPECT_TRUE(capture.taken().empty());
  }
}

TEST_F(InputSharingTest, ConcurrentRefreshesNeverPairOneComputerWithAnothersScreens) {
  SetUpOrder();
  auto a = connect(peer_a, "Sala");
  auto b = connect(peer_b, "Cozinha");
  report_screens(a, {Rect{0, 0, 1280, 1024}});
  report_screens(b, {Rect{0, 0, 2560, 1440}});
  place(peer_b);
  std::atomic<int> mismatches{0};
  capture.on_apply = [&](const InputLayout& layout) {
    if (layout.link.kind == EdgeLinkKind::no_target) return;
    auto route = state->input_route.copy();
    auto screens = state->peer_screens.copy();
    if (!route || screens[(*route)->peer_id()] != layout.remote_monitors) ++mismatches;
  };
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop; ++i) {
      state->settings.with_lock([&](Settings& s) {
        if (i % 2) {
          s.placement.erase(peer_a.id());
        } else {
          s.placement[peer_a.id()] = Placement{Edge::right, 0.5, {}, {}, 1};
        }
      });
    }
  });
  std::vector<std::thread> refreshers;
  for (int t = 0; t < 3; ++t) {
    refreshers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) sharing->refresh_input_layout(state);
    });
  }
  for (auto& thread : refreshers) thread.join();
  stop = true;
  toggler.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(InputSharingTest, CapturedEventsReachTheRoutedComputerThroughTheForwardingThread) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  ASSERT_TRUE(capture.events);
  capture.send(input_event::Enter{100, 200});
  capture.send(input_event::Key{0x04, true});
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Key{0x04, true}}));
}

TEST_F(InputSharingTest, StoppingForwardingEndsTheCaptureAndWaitsForTheStepInProgress) {
  auto a = connect(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  // The first forwarding step holds until the test lets it go (at the latest when it ends).
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Releases {
    std::promise<void>& release;
    ~Releases() {
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
    }
  } releases{release};
  std::atomic<bool> first{true};
  drag_step = [&](const DaemonSession&, const InputEvent&) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return false;
  };
  sharing->refresh_input_layout(state);
  ASSERT_TRUE(capture.events);
  capture.send(input_event::Enter{100, 200});
  ASSERT_EQ(entered.get_future().wait_for(kSafetyLimit), std::future_status::ready);

  // The capture is let go at once; the thread, still in its step, has not left.
  EXPECT_FALSE(sharing->stop_input_forwarding(50ms));
  EXPECT_FALSE(capture.events);
  release.set_value();
  EXPECT_TRUE(sharing->stop_input_forwarding(kSafetyLimit));
  // The step in progress finished its event.
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));
}

TEST_F(InputSharingTest, ClipboardTextGoesToTheInboxWithThePeersName) {
  auto [inbox, receiver] = mpsc::channel<ClipboardArrival>();
  auto own = DaemonState::create(DaemonStateInit{
      local.identity, 0, std::nullopt, Settings{}, std::move(inbox), test_options(), {}});
  ASSERT_TRUE(own);
  auto live = connect(peer_a, "Sala");
  live.context.state = *own;
  sharing->on_clipboard(live.context, msg::Clipboard{"olá"});
  auto arrival = receiver.try_recv();
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->from, "Sala");
  EXPECT_EQ(std::get<clip::Text>(arrival->contents).text, "olá");
}

// The daemon's signs of life run on the test's clock.
class InputSharingSilence : public InputSharingTest {
 protected:
  void SetUp() override {
    options.clock = &clock;
    InputSharingTest::SetUp();
  }
  Live connect_noted(const Device& peer, std::string name) {
    Live live = connect(peer, std::move(name));
    note_session_start(*state, live.context.channel);
    return live;
  }
};

// A computer that has sent nothing for longer than the silence limit: control of it comes back
// here with the reason on the status line, and it is routed to again once it answers.
TEST_F(InputSharingSilence, ControlComesBackFromASilentComputerAndReturnsWhenItAnswers) {
  auto a = connect_noted(peer_a, "Sala");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  sharing->refresh_input_layout(state);
  ASSERT_EQ(state->input_route.copy(), a.context.channel);
  capture.on_apply = [&](const InputLayout& layout) {
    if (layout.link.kind == EdgeLinkKind::no_target) capture.send(input_event::Leave{});
  };
  capture.send(input_event::Enter{100, 200});
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Enter{100, 200}}));
  ASSERT_TRUE(eventually([&] { return state->control_target.copy().has_value(); }));
  auto events = subscribe_events();

  // Exactly the limit is not silence yet; a millisecond more is.
  clock.advance(state->options.silence_limit);
  liveness_pass(state);
  EXPECT_EQ(state->input_route.copy(), a.context.channel);
  clock.advance(1ms);
  liveness_pass(state);
  EXPECT_TRUE(wait_for_log(events, fmt::format("{} não responde há 12 s; teclado e mouse de volta "
                                               "para cá",
                                               peer_display_name(peer_a.id()))));
  EXPECT_EQ(state->input_route.copy(), std::nullopt);
  EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
  EXPECT_TRUE(eventually([&] { return !state->control_target.copy().has_value(); }));
  // Marked once: a later pass says nothing more.
  liveness_pass(state);
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) {
      EXPECT_EQ(log->text.find("não responde"), std::string::npos) << log->text;
    }
  }

  // It answers: no longer silent, and a refresh routes to it again.
  Heard heard = note_heard(*state, a.context.channel);
  EXPECT_TRUE(heard.back);
  EXPECT_TRUE(heard.told);
  EXPECT_FALSE(note_heard(*state, a.context.channel).back);
  sharing->refresh_input_layout(state);
  EXPECT_EQ(state->input_route.copy(), a.context.channel);
}

// Between the silence and the check that marks it, an Enter toward that computer goes nowhere:
// nothing is sent and the pointer stays here.
TEST_F(InputSharingSilence, NoCrossingIntoAComputerSilentLongerThanTheLimit) {
  SetUpOrder();
  auto a = connect_noted(peer_a, "Sala");
  auto b = connect_noted(peer_b, "Cozinha");
  report_screens(a, {Rect{0, 0, 1920, 1080}});
  report_screens(b, {Rect{0, 0, 1920, 1080}});
  place(peer_a);
  place(peer_b);
  sharing->refresh_input_layout(state);
  ASSERT_EQ(state->input_route.copy(), a.context.channel);

  clock.advance(state->options.silence_limit + 1ms);
  (void)note_heard(*state, b.context.channel);  // b goes on answering
  capture.taken();
  sharing->forward_input_event(*state, input_event::Enter{5, 5});
  auto layouts = capture.taken();
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0].link.kind, EdgeLinkKind::no_target);
  EXPECT_EQ(state->control_target.copy(), std::nullopt);
  // The refresh leaves the silent computer out and routes to the next one.
  sharing->refresh_input_layout(state);
  EXPECT_EQ(state->input_route.copy(), b.context.channel);
  (void)send_msg(*a.context.channel, msg::Ping{});
  EXPECT_EQ(next_control(*a.remote), Msg{msg::Ping{}}) << "no Input went to the silent computer";
}

// A computer that controls this one and falls silent: what it holds here goes up at the check
// that finds it silent, long before its session would time out, and its control ends: once it
// answers, only a new Enter is taken from it. Another computer's control stays as it is.
TEST_F(InputSharingSilence, SilentControllerLetsGoOfWhatItHoldsHereAndItsControlEnds) {
  SetUpOrder();
  place(peer_a);
  place(peer_b);
  auto a = connect_noted(peer_a, "Sala");
  auto b = connect_noted(peer_b, "Cozinha");
  // Cozinha enters and presses A; then Sala enters and holds Shift and the left button.
  sharing->on_input(b.context, msg::Input{input_event::Enter{10, 10}});
  sharing->on_input(b.context, msg::Input{input_event::Key{0x04, true}});
  sharing->on_input(a.context, msg::Input{input_event::Enter{10, 10}});
  sharing->on_input(a.context, msg::Input{input_event::Key{0xE1, true}});
  sharing->on_input(a.context, msg::Input{input_event::Button{0, true}});
  ASSERT_EQ(sinks.size(), 2u);
  auto* sala = sinks[0];
  auto* cozinha = sinks[1];
  if (sala->still_down().size() != 2u) std::swap(sala, cozinha);
  ASSERT_EQ(sala->still_down().size(), 2u);
  ASSERT_EQ(cozinha->still_down().size(), 1u);
  ASSERT_EQ(state->control_source.copy(), (ControlSource{peer_a.id(), "Sala"}));
  auto events = subscribe_events();

  // Exactly the limit is not silence yet; a millisecond more is (Cozinha goes on answering).
  clock.advance(state->options.silence_limit);
  liveness_pass(state);
  EXPECT_EQ(sala->still_down().size(), 2u);
  clock.advance(1ms);
  (void)note_heard(*state, b.context.channel);
  liveness_pass(state);
  EXPECT_TRUE(sala->still_down().empty());
  EXPECT_EQ(cozinha->still_down().size(), 1u) << "another computer's keys stay";
  EXPECT_EQ(state->control_source.copy(), std::nullopt);
  std::vector<std::string> lines;
  int returned = 0;
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
    returned += std::holds_alternative<ui_event::ControlReturned>(*event);
  }
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                       "{} não responde há 12 s; o controle dele aqui terminou e o que ele "
                       "segurava foi solto",
                       peer_display_name(peer_a.id()))});
  EXPECT_EQ(returned, 1);

  // It answers with what followed while it was cut off: nothing of it is taken, and its late
  // Leave hands back nothing more.
  (void)note_heard(*state, a.context.channel);
  sharing->on_input(a.context, msg::Input{input_event::Key{0x05, true}});
  sharing->on_input(a.context, msg::Input{input_event::Button{1, true}});
  EXPECT_TRUE(sala->still_down().empty());
  EXPECT_FALSE(a.context.entered);
  sharing->on_input(a.context, msg::Input{input_event::Leave{}});
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) ADD_FAILURE() << log->text;
  }
  // A new Enter takes control again.
  sharing->on_input(a.context, msg::Input{input_event::Enter{10, 10}});
  sharing->on_input(a.context, msg::Input{input_event::Key{0x05, true}});
  EXPECT_TRUE(a.context.entered);
  EXPECT_EQ(sala->still_down().size(), 1u);
  EXPECT_EQ(state->control_source.copy(), (ControlSource{peer_a.id(), "Sala"}));
}

// A computer whose control here ended because it fell silent is told so with a Leave, which gives
// its pointer and keyboard back to its own screen: at once when its link has room, else at its next
// input, once; a new Enter starts a control that it is not told about.
TEST_F(InputSharingSilence, ControllerIsToldThatItsControlEndedHere) {
  place(peer_a);
  for (bool link_full : {false, true}) {
    SCOPED_TRACE(link_full ? "its link is full" : "its link has room");
    auto a = connect_noted(peer_a, "Sala");
    sharing->on_input(a.context, msg::Input{input_event::Enter{10, 10}});
    sharing->on_input(a.context, msg::Input{input_event::Key{0xE1, true}});
    ASSERT_TRUE(a.context.entered);
    // A peer that reads nothing: the connection takes messages until its buffers are full.
    int queued = 0;
    const std::string text(1024, 'x');
    while (link_full && queued < 100000 &&
           try_send_msg(*a.context.channel, msg::Clipboard{text}).value_or(false)) {
      ++queued;
    }
    ASSERT_LT(queued, 100000);

    clock.advance(state->options.silence_limit + 1ms);
    liveness_pass(state);
    EXPECT_TRUE(sinks.back()->still_down().empty());
    for (int i = 0; i < queued; ++i) {
      ASSERT_EQ(next_control(*a.remote), Msg(msg::Clipboard{text}));
    }
    // Its input goes on coming, sent before it heard anything.
    (void)note_heard(*state, a.context.channel);
    sharing->on_input(a.context, msg::Input{input_event::Key{0x05, true}});
    sharing->on_input(a.context, msg::Input{input_event::Key{0x05, false}});
    EXPECT_EQ(next_control(*a.remote), Msg(msg::Input{input_event::Leave{}}));
    EXPECT_TRUE(sinks.back()->still_down().empty());
    // Told once; and its next control is its own again.
    sharing->on_input(a.context, msg::Input{input_event::Enter{10, 10}});
    sharing->on_input(a.context, msg::Input{input_event::Key{0x05, true}});
    EXPECT_EQ(sinks.back()->still_down().size(), 1u);
    ASSERT_TRUE(send_msg(*a.context.channel, msg::Ping{}));
    EXPECT_EQ(next_control(*a.remote), Msg{msg::Ping{}}) << "one Leave only";
    sharing->on_input(a.context, msg::Input{input_event::Leave{}});
  }
}

}  // namespace
}  // namespace tovra::test
