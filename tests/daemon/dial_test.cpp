// Dialling: when dial_peer starts a connection and when it does not, what a discovery record
// does, and connections that must reach the right key among a record's addresses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "daemon/dial.h"
#include "daemon/session.h"
#include "daemon_fixture.h"
#include "state/log.h"

namespace tovra::test {
namespace {

// Holds dial threads back so that a test sees exactly what was started.
struct HeldSpawns {
  // Shared rather than held by value: the spawner keeps its own pointer inside the state's
  // services, and the test still counts the same list through this one.
  std::shared_ptr<std::vector<std::function<void()>>> bodies =
      std::make_shared<std::vector<std::function<void()>>>();
  // Copied into the closure when spawner() is called, so it must be set before that; a later
  // change does not reach spawners already made.
  bool refuse = false;
  // The held bodies own the state, which owns the spawner: clearing them breaks the cycle.
  ~HeldSpawns() { bodies->clear(); }
  Spawner spawner() {
    return [bodies = bodies, refuse = refuse](std::function<void()> body) {
      // False reports that no thread started. The body is dropped instead of stored, so a refused
      // dial leaves the list empty.
      if (refuse) return false;
      bodies->push_back(std::move(body));
      return true;
    };
  }
};

// Pairs nothing by itself, because being unpaired is one of the cases; each test calls pair_with
// when it needs the peer known.
class DialPeer : public DaemonFixture {
 protected:
  Device local{"Sala"};
  Device peer{"Cozinha"};
};

// Each scenario breaks one condition of the first, which starts a dial, and checks two results:
// whether a body was handed to the spawner and whether the id is in `dialing` afterwards.
TEST_F(DialPeer, SkipRules) {
  struct Case {
    const char* scenario;
    bool paired, connected, discovered, dialing, refuse_thread;
    bool starts;
    bool dialing_after;
  };
  const Case cases[] = {
      {"paired, discovered, idle: dialled", true, false, true, false, false, true, true},
      {"not paired", false, false, true, false, false, false, false},
      {"already connected", true, true, true, false, false, false, false},
      {"not discovered", true, false, false, false, false, false, false},
      {"already being dialled", true, false, true, true, false, false, true},
      {"no thread: the id leaves dialing again", true, false, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The pairing file outlives an iteration. Without this, "not paired" would still find the peer
    // that the first case paired.
    std::filesystem::remove(peers_path());
    if (c.paired) pair_with({&peer});
    HeldSpawns spawns;
    spawns.refuse = c.refuse_thread;
    DaemonServices services;
    services.spawn = spawns.spawner();
    auto state = make_state(local, 0, services);
    // Declared outside the `if` so that both ends of the channel live until the checks are done.
    ConnectedPair live;
    if (c.connected) {
      live = connect_devices(local, peer, NoiseRole::initiator);
      state->connections.with_lock([&](auto& map) { map[peer.id()] = live.local; });
    }
    if (c.discovered) {
      // The port is not contacted: the spawner holds the dial's body, and only the presence of a
      // record matters here.
      state->discovered.with_lock([&](auto& map) { map[peer.id()] = record_for(peer, 9); });
    }
    if (c.dialing) state->dialing.with_lock([&](auto& set) { set.insert(peer.id()); });

    // With bodies held, nothing runs in the background and both results can be read at once. A
    // started dial keeps its id in `dialing`, since its body has not run; a refused thread must
    // take the id out again, or the peer would look busy from then on.
    dial_peer(state, peer.id());
    EXPECT_EQ(spawns.bodies->size(), c.starts ? 1u : 0u);
    EXPECT_EQ(state->dialing.copy().contains(peer.id()), c.dialing_after);
  }
}

TEST_F(DialPeer, DiscoveryRecords) {
  pair_with({&peer});
  HeldSpawns spawns;
  DaemonServices services;
  services.spawn = spawns.spawner();
  auto state = make_state(local, 0, services);
  // Computed from the ids, so the test holds whichever device sorts first. The record must be
  // stored in both cases; only the number of dials differs.
  const bool local_first = id_sorts_first(local.id(), peer.id());

  record_discovery(state, record_for(peer, 4001));
  EXPECT_EQ(state->discovered.copy().at(peer.id()).port, 4001);
  EXPECT_EQ(spawns.bodies->size(), local_first ? 1u : 0u) << "only the lower id dials at once";

  // A record of the device in pairing mode neither replaces its record nor dials.
  Found pairing = record_for(peer, 5000);
  pairing.pairing = true;
  // The first record's dial may still have the id in `dialing`, as its body is held. Clearing it
  // ensures that an unchanged count comes from the pairing flag and not from a dial already in
  // progress.
  state->dialing.with_lock([](auto& set) { set.clear(); });
  record_discovery(state, pairing);
  EXPECT_EQ(state->discovered.copy().at(peer.id()).port, 4001);
  EXPECT_EQ(spawns.bodies->size(), local_first ? 1u : 0u);
}

TEST_F(DialPeer, OpenRoleChannelErrors) {
  pair_with({&peer});
  auto state = make_state(local);
  auto missing = open_role_channel(state, peer.id(), Role::Transfer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "o dispositivo não está na rede agora");

  // A record with an empty address list: the device counts as discovered but there is nowhere to
  // connect, which must give a different error from having no record.
  state->discovered.with_lock([&](auto& map) { map[peer.id()] = record_for(peer, 9, {}); });
  auto no_address = open_role_channel(state, peer.id(), Role::Transfer);
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().message(), "não consegui conectar");
}

// A device answering on the record's first address with another key (mDNS is not authenticated)
// does not keep the dialler from the device's real address.
class OtherKeyFirst : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&local, &peer});  // one peers.json serves both in-process devices
    impostor_state = make_state(impostor);
    impostor_acceptor = std::make_unique<Acceptor>(SocketAddress::ipv4({127, 0, 0, 2}, 0));
    port = impostor_acceptor->port();
    peer_acceptor = std::make_unique<Acceptor>(SocketAddress::ipv4({127, 0, 0, 1}, port));
    peer_state = make_state(peer, port);
    impostor_acceptor->serve(impostor_state);
    peer_acceptor->serve(peer_state);
    local_state = make_state(local);
    local_state->discovered.with_lock([&](auto& map) {
      map[peer.id()] = record_for(peer, port, {{127, 0, 0, 2}, {127, 0, 0, 1}});
    });
  }
  Device local{"Sala"};
  Device peer{"Cozinha"};
  Device impostor{"Impostor"};
  uint16_t port = 0;
  std::shared_ptr<DaemonState> impostor_state, peer_state, local_state;
  // Declared after the states so that the listeners are destroyed first, members going in reverse
  // order.
  std::unique_ptr<Acceptor> impostor_acceptor, peer_acceptor;
};

TEST_F(OtherKeyFirst, RoleChannelReachesTheRightKey) {
  auto channel = open_role_channel(local_state, peer.id(), Role::Probe);
  ASSERT_TRUE(channel) << channel.error().chain();
  // An open channel alone proves little, as the impostor answers too; the key at the other end is
  // what counts.
  EXPECT_EQ((*channel)->peer_id(), peer.id());
}

TEST_F(OtherKeyFirst, OnlyOtherKeysAnswering) {
  // Replaces the whole record, leaving the impostor's address as the only one. The error must say
  // that something answered with another key, not that connecting failed.
  local_state->discovered.with_lock([&](auto& map) {
    map[peer.id()] = record_for(peer, port, {{127, 0, 0, 2}});
  });
  auto channel = open_role_channel(local_state, peer.id(), Role::Probe);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "o dispositivo respondeu com outra chave");
}

TEST_F(OtherKeyFirst, DaemonDialTriesTheNextAddress) {
  // Subscribed before the dial so that its first log line cannot be missed.
  auto events = subscribe_events();
  dial_peer(local_state, peer.id());
  EXPECT_TRUE(wait_for_log(events, "Cozinha respondeu com outra chave; conexão descartada"));
  EXPECT_TRUE(wait_for_log(events, "conectado a Cozinha"));
  EXPECT_TRUE(eventually([&] { return local_state->session_of(peer.id()) != nullptr; }));
  // Read once, without waiting: the id is expected to have left `dialing` by the time the session
  // can be seen.
  EXPECT_FALSE(local_state->dialing.copy().contains(peer.id()));
  // Ends the session and waits for it to leave the state before the fixture's listeners and states
  // are torn down.
  shutdown_channel(*local_state->session_of(peer.id()));
  EXPECT_TRUE(eventually([&] { return local_state->all_sessions().empty(); }));
}

// Forged discovery records of a paired device: anyone may announce its id.
class ForgedRecords : public DaemonFixture {
 protected:
  using Spot = std::pair<Ipv4, uint16_t>;
  // Carries the paired device's id with a false name and os, so that a record leaking into the
  // stored identity shows up in the comparisons.
  Found forged(std::vector<Ipv4> addrs, uint16_t port) const {
    return Found{peer.id(), "Impostor", std::move(addrs), port, false, "windows"};
  }
  // Keeps the order of the places and reduces them to address and port, so that lists compare
  // directly.
  std::vector<Spot> places_of(DaemonState& state) {
    std::vector<Spot> out;
    for (const Place& place : places_to_dial(state, peer.id(), Found{})) {
      out.emplace_back(place.addr, place.port);
    }
    return out;
  }
  // No dial a record starts runs: each test looks at the state alone.
  std::shared_ptr<DaemonState> quiet_state() {
    DaemonServices services;
    services.spawn = spawns.spawner();
    return make_state(local, 0, services);
  }
  HeldSpawns spawns;
  Device local{"Sala"};
  Device peer{"Cozinha"};
  static constexpr Ipv4 real{10, 0, 0, 2};
};

TEST_F(ForgedRecords, TakeNothingFromThePairedDeviceButPlacesToTry) {
  ASSERT_TRUE(remember_peer(Peer{peer.id(), "Cozinha", "linux"}));
  const Found real_record{peer.id(), "Cozinha", {real}, 4001, false, "linux"};
  auto flood = [&](int count) {
    std::vector<Found> records;
    for (int i = 0; i < count; ++i) {
      records.push_back(forged({{10, 1, 0, static_cast<uint8_t>(i)}}, 9));
    }
    return records;
  };
  struct Case {
    const char* scenario;
    std::vector<Found> before;  // the real record comes after these
    bool proven;                // a dial to the real place proved the key
    std::optional<Ipv4> session_addr;
    std::vector<Found> after;
    // Only a prefix is compared: more places may follow, and an empty list leaves the order
    // unchecked.
    std::vector<Spot> first;  // the places tried first, in order
    bool real_kept;
  };
  const Case cases[] = {
      {"another port goes with its own address only",
       {},
       false,
       {},
       {forged({{10, 0, 0, 66}}, 9)},
       {{{10, 0, 0, 66}, 9}, {real, 4001}},
       true},
      {"another port on the real address is one more place, not a replacement",
       {},
       false,
       {},
       {forged({real}, 9)},
       {{real, 9}, {real, 4001}},
       true},
      {"a proven place is tried first whatever comes after",
       {},
       true,
       {},
       flood(3),
       {{real, 4001}},
       true},
      {"a flood does not push out a proven place", {}, true, {}, flood(40), {{real, 4001}}, true},
      {"a flood does not push out the session's address", {}, false, real, flood(40), {}, true},
      {"an older forged record does not come first",
       {forged({{10, 0, 0, 66}}, 9)},
       false,
       {},
       {},
       {{real, 4001}, {{10, 0, 0, 66}, 9}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto state = quiet_state();
    if (c.session_addr) {
      // Written straight into the state, as no session is opened here; it marks the real address
      // as the one a session uses.
      state->discovered.with_lock([&](auto& d) { d.session_addrs[peer.id()] = *c.session_addr; });
    }
    for (const Found& record : c.before) record_discovery(state, record);
    record_discovery(state, real_record);
    if (c.proven) mark_proven(*state, peer.id(), real, 4001);
    for (const Found& record : c.after) record_discovery(state, record);

    const auto places = places_of(*state);
    // Must stop the test on failure: the next line builds a range of first.size() elements, which
    // would run past the end of a shorter list.
    ASSERT_GE(places.size(), c.first.size());
    EXPECT_EQ(std::vector<Spot>(places.begin(), places.begin() + c.first.size()), c.first);
    // A count of exactly one also catches the real place being listed twice.
    EXPECT_EQ(std::ranges::count(places, Spot{real, 4001}), c.real_kept ? 1 : 0);
    EXPECT_LE(places.size(), kMaxPlacesPerDevice + 1) << "bounded";
    // The name and os stay those of peers.json, whatever the records say.
    const Found stored = state->discovered.copy().at(peer.id());
    EXPECT_EQ(stored.name, "Cozinha");
    EXPECT_EQ(stored.os, "linux");
    // The os announced in a record must not enter `peer_os` either, not even the real record's.
    EXPECT_FALSE(state->peer_os.copy().contains(peer.id()));
  }
}

TEST_F(ForgedRecords, AForgedPortCannotCutAProvenDeviceOff) {
  pair_with({&local, &peer});
  Acceptor acceptor;
  auto peer_state = make_state(peer, acceptor.port());
  acceptor.serve(peer_state);
  // Records start no dial of their own here, so the connections made are those of the
  // open_role_channel calls.
  auto state = quiet_state();
  record_discovery(state,
                   Found{peer.id(), "Cozinha", {{127, 0, 0, 1}}, acceptor.port(), false, "linux"});
  // Reaches the device before the forged record comes, so that record competes with a place that
  // has already answered with the right key.
  auto first = open_role_channel(state, peer.id(), Role::Probe);
  ASSERT_TRUE(first) << first.error().chain();
  shutdown_channel(**first);

  // Newer records name the same address with a port where nothing listens, and another address.
  uint16_t closed_port = 0;
  {
    // Binds a free port only to learn its number; leaving the block closes the listener, so the
    // forged record points at a port with nobody behind it.
    Acceptor gone;
    closed_port = gone.port();
  }
  record_discovery(state, forged({{127, 0, 0, 1}, {127, 0, 0, 3}}, closed_port));
  // Had the newer record replaced the port, only the closed one would be left to try and this
  // would fail.
  auto second = open_role_channel(state, peer.id(), Role::Probe);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ((*second)->peer_id(), peer.id());
  shutdown_channel(**second);
  EXPECT_EQ(state->discovered.copy().at(peer.id()).name, "Cozinha");
}

TEST_F(ForgedRecords, OthersAreFewAndTheLeastRecentlySeenGoFirst) {
  pair_with({&peer});
  Device later{"Quarto"};
  auto state = quiet_state();
  record_discovery(state, record_for(peer, 4001));
  record_discovery(state, record_for(later, 4001));
  std::vector<std::string> others;
  // Ten more than the limit, so the ten oldest of these must go: outro-000 to outro-009 are
  // dropped and outro-010 onwards stay.
  for (size_t i = 0; i < kMaxUnpairedDevices + 10; ++i) {
    others.push_back(fmt::format("outro-{:03}", i));
    record_discovery(state, Found{others.back(), "x", {{10, 2, 0, 1}}, 4001, false, {}});
    // Paired meanwhile: kept whatever comes after.
    if (i == 0) {
      // Done while few unpaired devices are known. `later` was seen before all the others, so left
      // unpaired it would be the first to go once the limit is passed.
      ASSERT_TRUE(remember_peer(Peer{later.id(), "Quarto", std::nullopt}));
    }
  }
  auto discovered = state->discovered.copy();
  EXPECT_TRUE(discovered.contains(peer.id()));
  EXPECT_TRUE(discovered.contains(later.id()));
  EXPECT_FALSE(discovered.contains(others.front()));
  EXPECT_TRUE(discovered.contains(others.back()));
  // The two paired devices and the most recently seen others.
  EXPECT_EQ(discovered.size(), kMaxUnpairedDevices + 2);
  // Dropping a device must drop its places too; otherwise a stream of new ids would keep growing
  // this map while the records stay bounded.
  EXPECT_EQ(discovered.places.size(), discovered.size());
}

}  // namespace
}  // namespace tovra::test
