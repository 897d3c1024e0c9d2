// The interface operations on a daemon state with live loopback sessions and recording fakes.
#include "daemon/ui_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "daemon/daemon_fixture.h"
#include "support/file_fault.h"

namespace tovra::test {
namespace {

// Sent as a sentinel: no operation tested here sends this clipboard text, so reading it as the
// next message proves that nothing was sent on that channel before it.
const Msg kMarker = msg::Clipboard{"fim"};

// No session threads run in these tests. A channel is put straight into the state's connections,
// the operation writes to its local end, and the test reads the remote end. Effects that are not
// messages go through the service hooks, which note them in `calls` in the order they happen.
class UiOps : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&sala, &cozinha, &celular});
    DaemonServices services;
    // The hooks reach the fixture through `this` and take the mutex for each entry, so a call from
    // another thread would be recorded whole.
    auto note = [this](std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    };
    services.refresh_input_layout = [note](const std::shared_ptr<DaemonState>&) {
      note("refresh");
    };
    services.clear_input_layout = [note] { note("clear"); };
    services.superhost_switch = [note](bool on) { note(fmt::format("switch {}", on)); };
    services.close_mirror = [note](const std::string& id) { note("close_mirror " + id); };
    services.superhost_peer_gone = [note](const std::string& id) { note("desk_gone " + id); };
    services.end_peer_connections = [note](const std::string& id) { note("end " + id); };
    // The phone is reported as mirrored whether or not it is connected; the snapshot test relies
    // on this for its `mirroring` column.
    services.list_mirrors = [this] { return std::vector<std::string>{celular.id()}; };
    // The sound settings live in the `audio` member instead of a file. Saving them cannot fail
    // here, so a test that wants a failure has to cause it in settings.json.
    services.load_audio_settings = [this] {
      std::lock_guard lock(mutex);
      return audio;
    };
    services.save_audio_settings = [this](const AudioSwitches& saved) -> Status {
      std::lock_guard lock(mutex);
      audio = saved;
      return {};
    };
    services.input_monitors = [] {
      return std::optional<std::vector<Rect>>{{Rect{0, 0, 1920, 1080}}};
    };
    DaemonOptions options = test_options();
    // Time stands still unless a test advances the clock, so a `now` read at the start of a test
    // equals the stamp that a later operation writes.
    options.clock = &clock;
    state = make_state(local, 7001, std::move(services), options);
    state->peer_os.with_lock([&](auto& m) {
      m[sala.id()] = "linux";
      m[cozinha.id()] = "macos";
      m[celular.id()] = "android";
    });
  }

  struct Live {
    std::shared_ptr<SecureChannel> local;
    std::shared_ptr<SecureChannel> remote;
  };
  // Registers the channel without the duplicate rule or the opening messages, so the remote end
  // has nothing queued at first. The 3 s limit turns a message that never comes into a failed read
  // instead of a hang.
  Live connect(const Device& peer) {
    auto pair = connect_devices(local, peer, NoiseRole::responder);
    set_recv_timeout(*pair.remote, 3s);
    state->connections.with_lock([&](auto& m) { m[peer.id()] = pair.local; });
    return Live{pair.local, pair.remote};
  }
  // The next message the peer receives; a marker sent now comes first when nothing else was sent.
  Msg next_after(Live& live) {
    (void)send_msg(*live.local, kMarker);
    // When the operation did send something, that message is returned and the marker stays queued
    // behind it. The test must then read the marker before it expects anything else on this
    // channel.
    return next_control(*live.remote);
  }
  // Empties the list as it returns it, so each check sees just the calls made since the one
  // before.
  std::vector<std::string> taken_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Sets file and memory to the same value without going through `apply_settings`, so nothing is
  // stamped, announced or noted. The ASSERT leaves only this helper when it fails; the calling
  // test goes on.
  void store(Settings settings) {
    ASSERT_TRUE(save_settings(settings));
    state->settings.with_lock([&](Settings& s) { s = std::move(settings); });
  }

  Device local{"Escritório"};
  Device sala{"Sala"};
  Device cozinha{"Cozinha"};
  Device celular{"Celular"};
  ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> calls;
  AudioSwitches audio;
  // Declared last so that the fixture lets go of it first, while the clock, the mutex and the
  // lists that its hooks use still exist.
  std::shared_ptr<DaemonState> state;
};

TEST_F(UiOps, ApplyTakesOnlyWhatThePageChangedAndKeepsAPeersNewerArrangement) {
  const uint64_t now = clock.unix_millis();
  Settings base;
  base.placement[sala.id()] = Placement{Edge::right, 0.5, {}, {}, 10};
  base.placement[cozinha.id()] = Placement{Edge::left, 0.5, {}, {}, 10};
  base.phone_screens[celular.id()] = PhoneScreen{sala.id(), 1, 10};
  store(base);
  auto to_sala = connect(sala);
  auto to_cozinha = connect(cozinha);

  // The snapshot is the common ground of a three-way merge: an entry counts as the page's change
  // only where `wanted` differs from `page`, whatever the state holds by then.
  const Settings page = state->settings.copy();
  // Meanwhile Sala rearranges itself and moves the phone's screen.
  state->settings.with_lock([&](Settings& s) {
    s.placement[sala.id()] = Placement{Edge::top, 0.2, {}, {}, 20};
    s.phone_screens[celular.id()] = PhoneScreen{sala.id(), 2, 20};
  });
  // The page, from its older snapshot, switches input off and moves Cozinha.
  Settings wanted = page;
  wanted.input = false;
  // `wanted` still carries Sala's old placement, stamped 10. Writing it back whole would undo the
  // one stamped 20; since it equals the snapshot's, it is left out.
  wanted.placement[cozinha.id()].edge = Edge::bottom;
  ASSERT_TRUE(apply_settings(state, page, wanted));

  Settings expected = base;
  expected.input = false;
  expected.placement[sala.id()] = Placement{Edge::top, 0.2, {}, {}, 20};
  // The page sent this entry with its old stamp of 10. The edge moved, so the operation replaces
  // the stamp with the current time.
  expected.placement[cozinha.id()] = Placement{Edge::bottom, 0.5, {}, {}, now};
  expected.phone_screens[celular.id()] = PhoneScreen{sala.id(), 2, 20};
  EXPECT_EQ(state->settings.copy(), expected);
  EXPECT_EQ(load_settings(), expected) << "memory and settings.json agree";
  // The edge is turned round for the receiver: Cozinha lies below this device, so this device lies
  // above Cozinha. The offset and the stamp go over unchanged.
  EXPECT_EQ(next_after(to_cozinha), (Msg{msg::Arrange{Edge::top, 0.5, {}, {}, now}}));
  EXPECT_EQ(next_control(*to_cozinha.remote), kMarker);
  EXPECT_EQ(next_after(to_sala), kMarker) << "Sala's placement was not the page's change";
  // Two changes in one apply cause one refresh, and no "switch" call comes with it because
  // `super_host` kept its value.
  EXPECT_EQ(taken_calls(), std::vector<std::string>{"refresh"});
}

TEST_F(UiOps, ApplyStampsMovedEntriesAndLeavesUntouchedOnes) {
  const uint64_t now = clock.unix_millis();
  Settings base;
  base.placement[sala.id()] = Placement{Edge::right, 0.5, {}, {}, 10};
  base.phone_screens[celular.id()] = PhoneScreen{sala.id(), 1, 10};
  struct Case {
    const char* scenario;
    std::function<void(Settings&)> edit;
    Placement placement;
    PhoneScreen screen;
  };
  // A stamp of 0 means that the page gave none, so the stored 10 stays. Any other difference in
  // the stamp is taken as sent, even a lower one: 5 replaces 10. A moved entry gets the current
  // time.
  const Case cases[] = {
      {"nothing changed", [](Settings&) {}, {Edge::right, 0.5, {}, {}, 10}, {sala.id(), 1, 10}},
      {"a page that sends no stamps",
       [&](Settings& s) {
         s.placement[sala.id()].at = 0;
         s.phone_screens[celular.id()].at = 0;
       },
       {Edge::right, 0.5, {}, {}, 10},
       {sala.id(), 1, 10}},
      {"the stamp alone changed: taken",
       [&](Settings& s) { s.placement[sala.id()].at = 5; },
       {Edge::right, 0.5, {}, {}, 5},
       {sala.id(), 1, 10}},
      {"moved: stamped now",
       [&](Settings& s) {
         // The stamp in `wanted` is still 10, the same as in the base; the changed offset and
         // monitor alone cause the new stamps.
         s.placement[sala.id()].offset = 0.25;
         s.phone_screens[celular.id()].monitor = 3;
       },
       {Edge::right, 0.25, {}, {}, now},
       {sala.id(), 3, now}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    store(base);
    Settings wanted = base;
    c.edit(wanted);
    ASSERT_TRUE(apply_settings(state, base, wanted));
    auto stored = state->settings.copy();
    EXPECT_EQ(stored.placement.at(sala.id()), c.placement);
    EXPECT_EQ(stored.phone_screens.at(celular.id()), c.screen);
  }
}

TEST_F(UiOps, ApplyRefusesPlacementNumbersThatCannotBeStored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1.5 and -0.1 lie on either side of the allowed range of 0 to 1. NaN needs a row of its own
  // because every ordered comparison with it is false, so a test for "below 0 or above 1" would
  // let it through. The last two rows have a good offset and one bad optional number each.
  const Placement bad[] = {
      {Edge::right, nan, {}, {}, 0},   {Edge::right, 1.5, {}, {}, 0},
      {Edge::right, -0.1, {}, {}, 0},  {Edge::right, 0.5, inf, 1.0, 0},
      {Edge::right, 0.5, 1.0, nan, 0},
  };
  store(Settings{});
  for (const Placement& placement : bad) {
    SCOPED_TRACE(placement.offset);
    Settings wanted;
    wanted.placement[sala.id()] = placement;
    auto applied = apply_settings(state, Settings{}, wanted);
    ASSERT_FALSE(applied);
    // The message gives the peer's name from the pairing, not the id that keys the placement.
    EXPECT_EQ(applied.error().chain(), "posição inválida para Sala");
    EXPECT_EQ(state->settings.copy(), Settings{});
  }
}

TEST_F(UiOps, FailedSaveLeavesThePreviousSettingsInForce) {
  Settings base;
  base.placement[sala.id()] = Placement{Edge::right, 0.5, {}, {}, 10};
  store(base);
  auto to_sala = connect(sala);
  Settings wanted = base;
  wanted.placement[sala.id()].edge = Edge::left;
  // This second change would also switch the sound and be announced, so the checks below can tell
  // that a failed save stops those steps as well.
  wanted.super_host = true;
  auto applied = [&] {
    // The fault lasts only for this lambda, so the later `load_settings` reads the real file.
    FileFault fault(FileStep::write, ENOSPC);
    return apply_settings(state, base, wanted);
  }();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().chain(), fmt::format("não consegui guardar as configurações; "
                                                 "continuam as de antes: {}",
                                                 std::strerror(ENOSPC)));
  EXPECT_EQ(state->settings.copy(), base);
  EXPECT_EQ(load_settings(), base);
  EXPECT_EQ(audio, AudioSwitches{}) << "sound settings untouched";
  EXPECT_EQ(next_after(to_sala), kMarker) << "nothing announced";
  EXPECT_TRUE(taken_calls().empty());
}

TEST_F(UiOps, DerozUzerSwitchKeepsAndRestoresTheSound) {
  auto to_sala = connect(sala);
  const uint64_t now = clock.unix_millis();
  // Both switches start off, so turning them on is visible and the values to be restored differ
  // from the forced ones.
  audio = AudioSwitches{false, false, 7};
  store(Settings{});
  Settings on;
  on.super_host = true;
  ASSERT_TRUE(apply_settings(state, Settings{}, on));
  EXPECT_EQ(audio, (AudioSwitches{true, true, now}));
  // The two earlier switches are kept in the settings themselves, so they are saved with them and
  // outlast a restart.
  EXPECT_EQ(state->settings.copy().super_host_audio, (SuperHostAudio{false, false}));
  EXPECT_EQ(next_control(*to_sala.remote), (Msg{msg::SuperHost{true}}));
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"switch true", "refresh"}));

  // The snapshot has to be taken again: the first apply filled in `super_host_audio`, which `on`
  // lacks.
  const Settings page = state->settings.copy();
  Settings off = page;
  off.super_host = false;
  ASSERT_TRUE(apply_settings(state, page, off));
  // The switches return to false and false, but the stamp is the current time and not the old 7:
  // the restore counts as a new change.
  EXPECT_EQ(audio, (AudioSwitches{false, false, now}));
  EXPECT_EQ(load_settings().super_host_audio, std::nullopt);
  EXPECT_EQ(next_control(*to_sala.remote), (Msg{msg::SuperHost{false}}));
}

TEST_F(UiOps, PageSettingsWithAMissingMemberAreRefused) {
  Settings settings;
  settings.language = "pt";
  const std::string whole = settings_json(settings);
  auto parsed = parse_page_settings(whole);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(*parsed, settings);
  // The same text without its "placement" member (an empty map) and the comma after it.
  std::string without = whole;
  // The cut runs from the quoted name to the comma after the first closing brace. That brace ends
  // the member only because the map is empty; with an entry in it, the cut would stop inside the
  // map.
  const size_t begin = without.find("\"placement\"");
  ASSERT_NE(begin, std::string::npos);
  without.erase(begin, without.find(',', without.find('}', begin)) + 1 - begin);
  ASSERT_NE(without, whole);
  auto refused = parse_page_settings(without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "missing field `placement`");
}

TEST_F(UiOps, ForgetEndsEveryConnectionAndEntryOfThePeer) {
  Settings base;
  base.placement[sala.id()] = Placement{Edge::right, 0.5, {}, {}, 10};
  base.placement[cozinha.id()] = Placement{Edge::left, 0.5, {}, {}, 10};
  base.phone_screens[celular.id()] = PhoneScreen{sala.id(), 1, 10};
  store(base);
  auto to_sala = connect(sala);
  auto to_celular = connect(celular);
  // A file arriving from Sala and one going to Cozinha, each on a connection of its own.
  auto sala_file = connect_devices(local, sala, NoiseRole::responder);
  auto cozinha_file = connect_devices(local, cozinha, NoiseRole::responder);
  state->track_role_channel(sala.id(), sala_file.local);
  state->track_role_channel(cozinha.id(), cozinha_file.local);
  state->peer_screens.with_lock([&](auto& m) { m[sala.id()] = {Rect{0, 0, 10, 10}}; });
  state->superhost_peers.with_lock([&](auto& set) { set.insert(sala.id()); });

  ASSERT_TRUE(forget_peer(state, sala.id()));
  EXPECT_FALSE(find_peer(sala.id()));
  EXPECT_FALSE(recv_message(*to_sala.remote)) << "the peer sees its session end";
  auto file_end = recv_message(*sala_file.remote);
  ASSERT_FALSE(file_end) << "and its file connection end";
  // A read that timed out would be an error too; the kind shows that the connection was really
  // closed.
  EXPECT_EQ(file_end.error().kind(), ErrorKind::closed) << file_end.error().chain();
  ASSERT_TRUE(send_msg(*cozinha_file.local, kMarker)) << "another peer's transfer goes on";
  EXPECT_EQ(next_control(*cozinha_file.remote), kMarker);
  EXPECT_FALSE(state->session_of(sala.id()));
  EXPECT_FALSE(state->peer_screens.copy().contains(sala.id()));
  EXPECT_FALSE(state->superhost_peers.copy().contains(sala.id()));
  EXPECT_FALSE(state->settings.copy().placement.contains(sala.id()));
  EXPECT_TRUE(load_settings().placement.contains(cozinha.id()));
  // The order is part of the check: the mirror, the desk and the other connections end first, and
  // the layout is refreshed last.
  EXPECT_EQ(taken_calls(),
            (std::vector<std::string>{"close_mirror " + sala.id(), "desk_gone " + sala.id(),
                                      "end " + sala.id(), "refresh"}));

  // Here the forgotten device is the key of the `phone_screens` entry; Sala was the device named
  // in its value.
  ASSERT_TRUE(forget_peer(state, celular.id()));
  EXPECT_FALSE(recv_message(*to_celular.remote));
  EXPECT_FALSE(state->settings.copy().phone_screens.contains(celular.id()));
  EXPECT_FALSE(load_settings().phone_screens.contains(celular.id()));
}

TEST_F(UiOps, TrackedConnectionsTellTransfersAndDesksFromSound) {
  const std::initializer_list<Role> busy = {Role::Transfer, Role::Clipboard, Role::Drop,
                                            Role::Desk};
  EXPECT_FALSE(state->has_role_channel(busy));
  auto sound = connect_devices(local, sala, NoiseRole::responder);
  state->track_role_channel(sala.id(), sound.local, Role::Audio);
  EXPECT_FALSE(state->has_role_channel(busy)) << "sound playing here is no transfer";
  {
    auto desk = connect_devices(local, cozinha, NoiseRole::responder);
    // The block's end drops the test's hold on both ends. The count falls without any call to
    // untrack, so the tracking must not keep a channel alive.
    state->track_role_channel(cozinha.id(), desk.local, Role::Desk);
    EXPECT_TRUE(state->has_role_channel(busy));
  }
  EXPECT_FALSE(state->has_role_channel(busy)) << "a desk that has ended counts no more";
  auto file = connect_devices(local, cozinha, NoiseRole::responder);
  state->track_role_channel(cozinha.id(), file.local, Role::Transfer);
  EXPECT_TRUE(state->has_role_channel(busy));
}

TEST_F(UiOps, PhoneMirrorRequestsGoToTheConnectedPhone) {
  // Being paired is not enough: with no session there is no channel to ask over, and the error
  // names the phone.
  auto refused = request_phone_mirror(state, celular.id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "Celular não está conectado");
  auto to_celular = connect(celular);
  ASSERT_TRUE(request_phone_mirror(state, celular.id()));
  EXPECT_EQ(next_control(*to_celular.remote), Msg{msg::MirrorAsk{}});
  stop_phone_mirror(state, celular.id());
  EXPECT_EQ(next_control(*to_celular.remote), Msg{msg::MirrorStop{}});
  // The one call noted comes from the stop, which closes the mirror here besides telling the
  // phone; the request only sends a message.
  EXPECT_EQ(taken_calls(), std::vector<std::string>{"close_mirror " + celular.id()});
}

TEST_F(UiOps, SnapshotAndReleaseControl) {
  auto to_celular = connect(celular);
  state->control_source.with_lock([&](auto& source) { source = ControlSource{sala.id(), "Sala"}; });
  state->control_target.with_lock([&](auto& target) {
    target = ControlSource{cozinha.id(), "Cozinha"};
  });
  // The state holds ids, while the snapshot lists these peers by name.
  state->superhost_peers.with_lock([&](auto& set) { set.insert(cozinha.id()); });
  UiState ui = status_snapshot(state);
  EXPECT_EQ(ui.id, local.id());
  EXPECT_EQ(ui.monitors, (std::vector<Rect>{Rect{0, 0, 1920, 1080}}));
  EXPECT_EQ(ui.monitor_numbers, std::vector<uint32_t>{1});
  EXPECT_TRUE(ui.controllable);
  EXPECT_EQ(ui.controlled_by, "Sala");
  EXPECT_EQ(ui.controlled_by_id, sala.id());
  EXPECT_EQ(ui.controlling, "Cozinha");
  EXPECT_EQ(ui.controlling_id, cozinha.id());
  EXPECT_EQ(ui.super_hosts, std::vector<std::string>{"Cozinha"});
  ASSERT_EQ(ui.peers.size(), 3u);
  // The rows cover every paired device, connected or not.
  for (const PeerView& row : ui.peers) {
    EXPECT_EQ(row.mirroring, row.id == celular.id()) << row.name;
    EXPECT_EQ(row.connected, row.id == celular.id()) << row.name;
  }
  // The rows were checked above; with the list empty and default settings, the expected text needs
  // only the ids filled in.
  ui.peers.clear();
  ui.settings = Settings{};
  ui.desks = {DeskRow{"Sala", 2}};
  std::string settings;
  // The settings part comes from the same writer, so the text below pins the members around it and
  // their order, not the layout of the settings.
  ASSERT_TRUE(json::write_value(settings, Settings{}));
  EXPECT_EQ(
      ui_state_json(ui),
      fmt::format(
          R"({{"id":"{}","name":"Escritório","os":"linux","monitors":[{{"x":0,"y":0,)"
          R"("w":1920,"h":1080}}],"monitor_numbers":[1],"controllable":true,)"
          R"("capturing":false,"peers":[],"settings":{},"controlling":"Cozinha",)"
          R"("controlling_id":"{}","controlled_by":"Sala","controlled_by_id":"{}","last_clip":null,)"
          R"("desks":[["Sala",2]],"desks_closed":[],"super_hosts":["Cozinha"]}})",
          local.id(), settings, cozinha.id(), sala.id()));
  // Drops what was noted so far, so that the next check sees the calls of `release_control` alone.
  taken_calls();
  release_control(state);
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"clear", "refresh"}));
}

}  // namespace
}  // namespace tovra::test
