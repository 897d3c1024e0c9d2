// The operations handed to sound sharing: which peers count as connected computers and what a
// message to a peer without a session does.
#include <gtest/gtest.h>

#include "daemon/audio_connector.h"
#include "daemon_fixture.h"

namespace tovra::test {
namespace {

class Connector : public DaemonFixture {
 protected:
  Device local{"Sala"};
};

TEST_F(Connector, ConnectedComputersByKindWithTheStoredName) {
  Device computer{"Cozinha"}, phone{"Celular"}, unknown{"Relógio"}, forgotten{"Antigo"};
  // The fourth device stays unpaired, so it has no stored name.
  pair_with({&computer, &phone, &unknown});
  ASSERT_TRUE(update_peer_os(computer.id(), "linux"));
  auto state = make_state(local);
  // Holds both ends of every pair, so the remote ones stay alive until the test ends.
  std::vector<ConnectedPair> live;
  for (const Device* device : {&computer, &phone, &unknown, &forgotten}) {
    live.push_back(connect_devices(local, *device, NoiseRole::initiator));
    state->connections.with_lock([&](auto& map) { map[device->id()] = live.back().local; });
  }
  // These kinds exist only in the running state, while the computer's was stored through
  // update_peer_os; either source is enough to count.
  state->peer_os.with_lock([&](auto& map) {
    map[phone.id()] = "android";
    map[forgotten.id()] = "windows";  // connected, but no longer in peers.json
  });
  auto computers = make_audio_connector(state).connected_computers();
  std::sort(computers.begin(), computers.end());
  // The phone is left out for its kind and the third device for having none; the unpaired one is
  // listed with its id in place of a name.
  std::vector<std::pair<std::string, std::string>> expected{{computer.id(), "Cozinha"},
                                                            {forgotten.id(), forgotten.id()}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(computers, expected);
}

TEST_F(Connector, MessagesNeedASession) {
  Device peer{"Cozinha"};
  auto state = make_state(local);
  auto connector = make_audio_connector(state);
  auto pair = connect_devices(local, peer, NoiseRole::initiator);
  state->connections.with_lock([&](auto& map) { map[peer.id()] = pair.local; });

  // Both messages go out before either is read, so sending must not wait for an answer, and they
  // arrive in the order sent.
  ASSERT_TRUE(connector.send_to_peer(peer.id(), 77));
  ASSERT_TRUE(connector.ask_audio_callback(peer.id()));
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::AudioTake{77}});
  EXPECT_EQ(*recv_control(*pair.remote), Msg{msg::AudioCall{}});

  // Only the registration goes; pair still holds the open channel. The errors therefore come from
  // looking the peer up on each call, not from a dead link.
  state->connections.with_lock([](auto& map) { map.clear(); });
  auto take = connector.send_to_peer(peer.id(), 78);
  auto call = connector.ask_audio_callback(peer.id());
  ASSERT_FALSE(take);
  ASSERT_FALSE(call);
  EXPECT_EQ(take.error().message(), "sem sessão");
  EXPECT_EQ(call.error().message(), "sem sessão");
}

}  // namespace
}  // namespace tovra::test
