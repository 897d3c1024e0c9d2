// Dialling: when dial_peer starts a connection and when it does not, what a discovery record
// does, and connections that must reach the right key among a record's addresses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/dial.h"
#include "daemon/session.h"
#include "daemon_fixture.h"
#include "state/log.h"

namespace tovra::test {
namespace {

// Holds dial threads back so that a test sees exactly what was started.
struct HeldSpawns {
  std::shared_ptr<std::vector<std::function<void()>>> bodies =
      std::make_shared<std::vector<std::function<void()>>>();
  bool refuse = false;
  // The held bodies own the state, which owns the spawner: clearing them breaks the cycle.
  ~HeldSpawns() { bodies->clear(); }
  Spawner spawner() {
    return [bodies = bodies, refuse = refuse](std::function<void()> body) {
      if (refuse) return false;
      bodies->push_back(std::move(body));
      return true;
    };
  }
};

class DialPeer : public DaemonFixture {
 protected:
  Device local{"Sala"};
  Device peer{"Cozinha"};
};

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
    std::filesystem::remove(peers_path());
    if (c.paired) pair_with({&peer});
    HeldSpawns spawns;
    spawns.refuse = c.refuse_thread;
    DaemonServices services;
    services.spawn = spawns.spawner();
    auto state = make_state(local, 0, services);
    ConnectedPair live;
    if (c.connected) {
      live = connect_devices(local, peer, NoiseRole::initiator);
      state->connections.with_lock([&](auto& map) { map[peer.id()] = live.local; });
    }
    if (c.discovered) {
      state->discovered.with_lock([&](auto& map) { map[peer.id()] = record_for(peer, 9); });
    }
    if (c.dialing) state->dialing.with_lock([&](auto& set) { set.insert(peer.id()); });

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
  const bool local_first = id_sorts_first(local.id(), peer.id());

  record_discovery(state, record_for(peer, 4001));
  EXPECT_EQ(state->discovered.copy().at(peer.id()).port, 4001);
  EXPECT_EQ(spawns.bodies->size(), local_first ? 1u : 0u) << "only the lower id dials at once";

  // A record of the device in pairing mode neither replaces its record nor dials.
  Found pairing = record_for(peer, 5000);
  pairing.pairing = true;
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
  std::unique_ptr<Acceptor> impostor_acceptor, peer_acceptor;
};

TEST_F(OtherKeyFirst, RoleChannelReachesTheRightKey) {
  auto channel = open_role_channel(local_state, peer.id(), Role::Probe);
  ASSERT_TRUE(channel) << channel.error().chain();
  EXPECT_EQ((*channel)->peer_id(), peer.id());
}

TEST_F(OtherKeyFirst, OnlyOtherKeysAnswering) {
  local_state->discovered.with_lock([&](auto& map) {
    map[peer.id()] = record_for(peer, port, {{127, 0, 0, 2}});
  });
  auto channel = open_role_channel(local_state, peer.id(), Role::Probe);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "o dispositivo respondeu com outra chave");
}

TEST_F(OtherKeyFirst, DaemonDialTriesTheNextAddress) {
  auto events = subscribe_events();
  dial_peer(local_state, peer.id());
  EXPECT_TRUE(wait_for_log(events, "Cozinha respondeu com outra chave; conexão descartada"));
  EXPECT_TRUE(wait_for_log(events, "conectado a Cozinha"));
  EXPECT_TRUE(eventually([&] { return local_state->session_of(peer.id()) != nullptr; }));
  EXPECT_FALSE(local_state->dialing.copy().contains(peer.id()));
  shutdown_channel(*local_state->session_of(peer.id()));
  EXPECT_TRUE(eventually([&] { return local_state->all_sessions().empty(); }));
}

}  // namespace
}  // namespace tovra::test
