// The session arms for phones, Deroz Uzer and sound over real loopback channels, with the remote
// desks and sound sharing recorded by fakes.
#include "daemon/device_arms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "daemon/daemon_fixture.h"
#include "state/change_stamp.h"

namespace tovra::test {
namespace {

// What the fakes of the remote desks and of sound sharing were called with.
struct Calls {
  // Held by each fake while it records and by a test while it reads or clears the lists, since
  // peer_session in the last test calls the fakes from another thread.
  std::mutex mutex;
  std::vector<std::string> seen;  // "name addr monitors"
  std::vector<std::string> audio;
  // Starts at 2, which is why the expected answers read DeskSource{2, 7001}; a test stores an
  // error here to make the count fail.
  Result<uint32_t> desk_monitors = 2u;
};

// Most tests call device_session_message on their own thread with the local end of a real channel,
// so the arm has finished when the call returns. What it did is then read from four places: the
// state, the log events, the recorded calls and the messages at the remote end.
class DeviceArms : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&computer, &phone});
    DaemonServices services;
    services.count_desk_monitors = [this] {
      std::lock_guard lock(calls.mutex);
      return calls.desk_monitors;
    };
    services.superhost_peer_seen = [this](const std::string&, const std::string& name,
                                          const SocketAddress& address, uint32_t monitors) {
      std::lock_guard lock(calls.mutex);
      calls.seen.push_back(fmt::format("{} {} {}", name, address.to_string(), monitors));
    };
    services.answer_audio_call = [this](const std::string& name, auto) {
      std::lock_guard lock(calls.mutex);
      calls.audio.push_back("call " + name);
    };
    services.on_audio_take = [this](const std::string& name, uint64_t since) {
      std::lock_guard lock(calls.mutex);
      calls.audio.push_back(fmt::format("take {} {}", name, since));
    };
    DaemonOptions options = test_options();
    // The state keeps a pointer to this member, so the clock is declared before `state` and
    // outlives the fixture's hold on it.
    options.clock = &clock;
    options.session_timeout = 60s;  // sessions end when the test shuts them
    state = make_state(local, 7001, std::move(services), options);
    // Apart from keys and names, this entry is all that sets the two peers apart, so the different
    // treatment of phones and computers in these tests hangs on it.
    state->peer_os.with_lock([&](auto& m) {
      m[computer.id()] = "linux";
      m[phone.id()] = "android";
    });
  }

  struct Live {
    SessionContext context;
    std::shared_ptr<SecureChannel> remote;
  };
  // The local end also goes into state->connections, because broadcast_phone_screens is given only
  // the state and no channel. Connecting the same peer again replaces its entry. The receive
  // timeout on the remote end turns a message that never comes into a test failure instead of a
  // hang.
  Live connect(const Device& peer) {
    auto pair = connect_devices(local, peer, NoiseRole::responder);
    set_recv_timeout(*pair.remote, 3s);
    state->connections.with_lock([&](auto& m) { m[peer.id()] = pair.local; });
    return Live{SessionContext{state, pair.local, peer.id(), peer.identity.name, false, nullptr},
                pair.remote};
  }
  // The next message the peer receives, after whatever the arm sent: a Clipboard marker is sent
  // last, so an arm that sent nothing leaves the marker first.
  Msg next_after_arm(Live& live) {
    (void)send_msg(*live.context.channel, msg::Clipboard{"fim"});
    // Reads one message only. When the arm did send something, the marker is still queued behind
    // it and the caller has to read it with another next_control, or it would be taken for the
    // answer to a later step.
    return next_control(*live.remote);
  }
  // Drains what is already queued without waiting, so it is complete only once the arm has
  // returned. Events other than log lines are dropped.
  std::vector<std::string> logs(mpsc::Receiver<UiEvent>& events) {
    std::vector<std::string> lines;
    while (auto event = events.try_recv()) {
      if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
    }
    return lines;
  }
  void set_super_host(bool on) {
    state->settings.with_lock([&](Settings& s) { s.super_host = on; });
  }

  Device local{"Escritório"};
  Device computer{"Sala"};
  Device phone{"Celular"};
  ManualClock clock;
  Calls calls;
  std::shared_ptr<DaemonState> state;
};

// Must stay equal to the message next_after_arm sends, as tests compare against it to prove that
// an arm sent nothing.
const Msg kMarker = msg::Clipboard{"fim"};

TEST_F(DeviceArms, PhoneScreensKeepTheNewerEntryAndPassTheMergeOn) {
  const uint64_t now = clock.unix_millis();
  // The latest stamp a peer can get stored. The allowance is added as milliseconds, and the manual
  // clock stands still, so the value computed here stays exact for the whole test.
  const uint64_t ahead = now + static_cast<uint64_t>(kPeerStampAllowance.count());
  struct Case {
    const char* scenario;
    std::optional<PhoneScreen> stored;
    PhoneScreen received;
    PhoneScreen expected;
    bool changed;
  };
  // The last field of an entry is its stamp, and only a strictly greater one wins: against a
  // stored 10, 11 replaces it while 10 and 9 leave it. A stamp one day ahead (86,400,000 ms) still
  // wins but is stored as `ahead`, so a peer with a wrong clock cannot block later changes for a
  // day.
  const Case cases[] = {
      {"new phone: taken", std::nullopt, {"X", 1, 10}, {"X", 1, 10}, true},
      {"newer: taken", PhoneScreen{"X", 1, 10}, {"Y", 2, 11}, {"Y", 2, 11}, true},
      {"equal stamp: kept", PhoneScreen{"X", 1, 10}, {"Y", 2, 10}, {"X", 1, 10}, false},
      {"older: kept", PhoneScreen{"X", 1, 10}, {"Y", 2, 9}, {"X", 1, 10}, false},
      {"far ahead: held to now plus the allowance",
       PhoneScreen{"X", 1, 10},
       {"Y", std::nullopt, now + 86'400'000},
       {"Y", std::nullopt, ahead},
       true},
  };
  auto live = connect(computer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    state->settings.with_lock([&](Settings& s) {
      s.phone_screens.clear();
      if (c.stored) s.phone_screens[phone.id()] = *c.stored;
    });
    // Subscribed before the arm runs so its line is not missed, and anew for each case so lines
    // from the previous one do not count.
    auto events = subscribe_events();
    device_session_message(live.context, msg::PhoneScreens{{{phone.id(), c.received}}});
    // The whole map is copied because the answer carries the full merge, not just the entry that
    // changed.
    auto stored = state->settings.copy().phone_screens;
    EXPECT_EQ(stored[phone.id()], c.expected);
    Msg sent = next_after_arm(live);
    if (c.changed) {
      EXPECT_EQ(sent, Msg{msg::PhoneScreens{stored}}) << "the merge goes back to the sender";
      EXPECT_EQ(next_control(*live.remote), kMarker);
      EXPECT_EQ(logs(events),
                std::vector<std::string>{"Sala mudou onde aparecem as telas dos celulares"});
      EXPECT_EQ(load_settings().phone_screens, stored) << "saved";
    } else {
      EXPECT_EQ(sent, kMarker);
      EXPECT_TRUE(logs(events).empty());
    }
  }
}

TEST_F(DeviceArms, PhoneScreensFromAPhoneAreIgnoredAndPhonesGetTheirOffer) {
  auto phone_live = connect(phone);
  device_session_message(phone_live.context,
                         msg::PhoneScreens{{{phone.id(), PhoneScreen{local.id(), 2, 50}}}});
  EXPECT_TRUE(state->settings.copy().phone_screens.empty());
  // This also takes the marker off the channel, so the first message read in the loop below is the
  // offer.
  EXPECT_EQ(next_after_arm(phone_live), kMarker);

  struct Case {
    const char* scenario;
    PhoneScreen entry;
    std::optional<std::string> target;
  };
  // The target is built from the monitor number and this computer's name: {local.id(), 2, 5} gives
  // "Monitor 2 · Escritório". An entry for another computer, or one without a monitor, still sends
  // an offer, but with no target.
  const Case cases[] = {
      {"shown here", {local.id(), 2, 5}, "Monitor 2 · Escritório"},
      {"shown on another computer", {computer.id(), 2, 5}, std::nullopt},
      {"shown nowhere", {local.id(), std::nullopt, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    state->settings.with_lock([&](Settings& s) { s.phone_screens = {{phone.id(), c.entry}}; });
    broadcast_phone_screens(state);
    EXPECT_EQ(next_control(*phone_live.remote), Msg{msg::MirrorOffer{c.target}});
  }
}

// The computer with Deroz Uzer on asks; this one answers whatever its own switch says.
TEST_F(DeviceArms, SuperHostIsAnsweredOnlyForAComputer) {
  struct Case {
    const char* scenario;
    const Device* peer;
    // This computer's own switch, while `on` below is the value carried by the peer's message.
    bool local_on;
    bool on;
    bool member_before;
    bool member_after;
    std::vector<std::string> lines;
    bool desk_source;
  };
  // A log line goes with a change of membership, the answer with every accepted "on". So a
  // repeated "on" (member before and after) logs nothing yet gets DeskSource again, and an "off"
  // from a non-member does neither.
  const Case cases[] = {
      {"computer switches on",
       &computer,
       true,
       true,
       false,
       true,
       {"Sala ligou o Deroz Uzer"},
       true},
      {"repeated on: no log, answered again", &computer, true, true, true, true, {}, true},
      {"off while on here",
       &computer,
       true,
       false,
       true,
       false,
       {"Sala desligou o Deroz Uzer"},
       false},
      {"off without on: nothing", &computer, true, false, false, false, {}, false},
      {"Deroz Uzer off here: answered all the same",
       &computer,
       false,
       true,
       false,
       true,
       {"Sala ligou o Deroz Uzer"},
       true},
      {"a phone: refused", &phone, true, true, false, false, {}, false},
      {"a phone's off still ends its membership",
       &phone,
       true,
       false,
       true,
       false,
       {"Celular desligou o Deroz Uzer"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    set_super_host(c.local_on);
    // Membership is written directly, which lets a case start with a phone as member although the
    // arm refuses to add one.
    state->superhost_peers.with_lock([&](auto& set) {
      set.clear();
      if (c.member_before) set.insert(c.peer->id());
    });
    auto live = connect(*c.peer);
    auto events = subscribe_events();
    device_session_message(live.context, msg::SuperHost{c.on});
    EXPECT_EQ(state->superhost_peers.copy().contains(c.peer->id()), c.member_after);
    EXPECT_EQ(logs(events), c.lines);
    if (c.desk_source) {
      EXPECT_EQ(next_after_arm(live), (Msg{msg::DeskSource{2, 7001}}));
      EXPECT_EQ(next_control(*live.remote), kMarker);
    } else {
      EXPECT_EQ(next_after_arm(live), kMarker);
    }
  }
}

TEST_F(DeviceArms, SuperHostWhoseMonitorsCannotBeCountedSendsNothing) {
  set_super_host(true);
  // The chain prints the added context before the original error, hence "contando monitores: sem
  // tela" in the log. The "ligou" line comes first because the peer is switched on before the
  // monitors are counted.
  calls.desk_monitors = std::unexpected(Error("sem tela").context("contando monitores"));
  auto live = connect(computer);
  auto events = subscribe_events();
  device_session_message(live.context, msg::SuperHost{true});
  EXPECT_EQ(logs(events),
            (std::vector<std::string>{"Sala ligou o Deroz Uzer",
                                      "não consegui contar os monitores para o Deroz Uzer de Sala: "
                                      "contando monitores: sem tela"}));
  EXPECT_EQ(next_after_arm(live), kMarker);
}

TEST_F(DeviceArms, DeskSourceIsRecordedWithItsPortWhileDerozUzerIsOn) {
  struct Case {
    const char* scenario;
    bool local_on;
    uint16_t port;
    std::optional<uint16_t> discovered_port;
    std::vector<std::string> seen;
    std::vector<std::string> lines;
  };
  const std::string no_port = "Sala pode mandar as telas, mas ainda não sei a porta dele na rede";
  // A port in the message is used as it is; 0 falls back to the discovery record, 9100 in the
  // second case. With neither, nothing is recorded and a log line says why. When the switch is off
  // here, even a usable port has no effect and no line appears.
  const Case cases[] = {
      {"its own port", true, 9000, std::nullopt, {"Sala 127.0.0.1:9000 3"}, {}},
      {"port 0: the discovery record's", true, 0, 9100, {"Sala 127.0.0.1:9100 3"}, {}},
      {"port 0 and no record", true, 0, std::nullopt, {}, {no_port}},
      {"Deroz Uzer off: nothing", false, 0, std::nullopt, {}, {}},
      {"Deroz Uzer off with a port: nothing", false, 9000, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    set_super_host(c.local_on);
    state->discovered.with_lock([&](DiscoveredDevices& d) {
      d.erase(computer.id());
      if (c.discovered_port) d[computer.id()] = record_for(computer, *c.discovered_port);
    });
    {
      // The inner block frees the mutex before the arm runs. The fake locks it on this same
      // thread, and std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(calls.mutex);
      calls.seen.clear();
    }
    auto live = connect(computer);
    auto events = subscribe_events();
    device_session_message(live.context, msg::DeskSource{3, c.port});
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.seen, c.seen);
    EXPECT_EQ(logs(events), c.lines);
  }
}

TEST_F(DeviceArms, SoundRequestsAreTakenOnlyFromComputers) {
  auto from_computer = connect(computer);
  auto from_phone = connect(phone);
  // Both peers send the same two requests, so a request taken from the phone would show up as an
  // extra line with "Celular".
  for (auto* live : {&from_phone, &from_computer}) {
    device_session_message(live->context, msg::AudioCall{});
    device_session_message(live->context, msg::AudioTake{1234});
  }
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.audio, (std::vector<std::string>{"call Sala", "take Sala 1234"}));
}

TEST_F(DeviceArms, RepeatedAudioCallsAreAnsweredOncePerInterval) {
  auto live = connect(computer);
  for (int i = 0; i < 50; ++i) device_session_message(live.context, msg::AudioCall{});
  // One millisecond short of the interval the call is still dropped. The further 1 ms below
  // reaches exactly one interval after the first answered call and is answered, which also shows
  // that dropped calls do not restart the wait.
  clock.advance(kAudioCallInterval - 1ms);
  device_session_message(live.context, msg::AudioCall{});
  {
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.audio, (std::vector<std::string>{"call Sala"}));
  }
  clock.advance(1ms);
  device_session_message(live.context, msg::AudioCall{});
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.audio, (std::vector<std::string>{"call Sala", "call Sala"}));
}

TEST_F(DeviceArms, TheSessionHandsTheseMessagesToTheirArms) {
  set_super_host(true);
  // Connected without the fixture's connect(), since here peer_session itself drives the local end
  // on its own thread.
  auto pair = connect_devices(local, computer, NoiseRole::responder);
  set_recv_timeout(*pair.remote, 3s);
  std::thread session([&] { peer_session(state, pair.local, "Sala"); });
  ASSERT_TRUE(send_msg(*pair.remote, msg::SuperHost{true}));
  // After the opening messages, the answer to SuperHost.
  bool answered = false;
  // Reads at most eight messages, skipping those the session sends on opening, so the test does
  // not depend on their number or order below that limit.
  for (int i = 0; i < 8 && !answered; ++i) {
    answered = next_control(*pair.remote) == Msg{msg::DeskSource{2, 7001}};
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(state->superhost_peers.copy().contains(computer.id()));
  // Closing the remote end is what ends the session. It has to come before join, and the
  // membership is checked after join because the peer is removed as the session ends.
  shutdown_channel(*pair.remote);
  session.join();
  EXPECT_FALSE(state->superhost_peers.copy().contains(computer.id()));
}

}  // namespace
}  // namespace tovra::test
