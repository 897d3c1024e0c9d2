// Incoming connections: the paired check, the bound on connections that have not authenticated,
// the bounds on served ones, a thread that cannot start, and the dispatch of roles with the
// peer's stored name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "daemon/accept.h"
#include "daemon_fixture.h"
#include "support/channel_peer.h"
#include "support/trickle.h"

namespace tovra::test {
namespace {

class Incoming : public DaemonFixture {
 protected:
  std::shared_ptr<DaemonState> serve(DaemonServices services = {},
                                     DaemonOptions options = test_options()) {
    auto state = make_state(local, acceptor.port(), std::move(services), options);
    acceptor.serve(state);
    return state;
  }
  Result<std::shared_ptr<SecureChannel>> dial(const Device& from) {
    return connect_channel(SocketAddress::loopback(acceptor.port()), from.key.private_key);
  }
  Device local{"Sala"};
  Device peer{"Cozinha"};
  Acceptor acceptor;
};

TEST_F(Incoming, UnpairedDeviceIsDroppedAfterTheHandshake) {
  pair_with({&peer});
  serve();
  auto events = subscribe_events();
  Device stranger{"Estranho"};
  auto channel = dial(stranger);
  ASSERT_TRUE(channel) << "the handshake completes";
  auto hello = hello_exchange(**channel, "Estranho", Role::Daemon);
  EXPECT_FALSE(hello) << "no Hello comes back";
  EXPECT_TRUE(wait_for_log(events, "conexão recebida descartada: dispositivo não pareado"));
}

TEST_F(Incoming, HandshakesInProgressAreBounded) {
  DaemonOptions options = test_options();
  options.max_pending_handshakes = 2;
  options.handshake_timeout = 10s;
  auto state = serve({}, options);
  std::vector<TcpSocket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(*TcpSocket::connect(SocketAddress::loopback(acceptor.port()), 3s));
  }
  ASSERT_TRUE(eventually([&] { return state->pending_handshakes == 2; }));
  // A third connection that never authenticates is closed at once, without a thread.
  auto third = *TcpSocket::connect(SocketAddress::loopback(acceptor.port()), 3s);
  uint8_t byte = 0;
  auto read = third.recv_exact({&byte, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::closed);
  // Once the silent ones go, their places are free again and a paired peer gets in.
  silent.clear();
  ASSERT_TRUE(eventually([&] { return state->pending_handshakes == 0; }));
  pair_with({&peer});
  auto channel = dial(peer);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(hello_exchange(**channel, "Cozinha", Role::Probe));
}

TEST_F(Incoming, TricklingStrangerHoldsNoPlaceForLongAndLeavesRoomForOthers) {
  pair_with({&peer});
  DaemonOptions options = test_options();
  // Also the time-out of each read: every trickled byte comes well within it.
  options.handshake_timeout = 1s;
  auto state = serve({}, options);
  auto events = subscribe_events();
  // A stranger at another address opens ten connections and trickles a frame on each.
  std::vector<std::unique_ptr<Trickler>> stranger;
  for (int i = 0; i < 10; ++i) {
    stranger.push_back(std::make_unique<Trickler>(
        connect_from({127, 0, 0, 2}, SocketAddress::loopback(acceptor.port()))));
  }
  ASSERT_TRUE(eventually([&] { return state->pending_handshakes == 4; }))
      << "only four of them wait for their handshake";
  // Meanwhile a paired device gets in.
  auto channel = dial(peer);
  ASSERT_TRUE(channel) << channel.error().chain();
  EXPECT_TRUE(hello_exchange(**channel, "Cozinha", Role::Probe));
  // Every trickling connection ends: six at once, four at their deadline.
  for (auto& connection : stranger) EXPECT_TRUE(connection->cut_off());
  EXPECT_TRUE(wait_for_log(events, "conexão recebida descartada: prazo da conexão esgotado"));
  ASSERT_TRUE(eventually([&] { return state->pending_handshakes == 0; }));
  EXPECT_TRUE(state->pending_by_source.copy().empty());
}

// The status lines among the events received so far.
std::vector<std::string> log_lines(mpsc::Receiver<UiEvent>& events) {
  std::vector<std::string> lines;
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event)) lines.push_back(log->text);
  }
  return lines;
}

// A handler that holds its connection until the peer ends it, counting the ones held. The count
// lives as long as the last connection thread that uses it.
std::function<Status(RoleConnection&)> holding(std::shared_ptr<std::atomic<int>> held) {
  return [held](RoleConnection& connection) -> Status {
    ++*held;
    set_recv_timeout(*connection.channel, 20s);
    (void)recv_message(*connection.channel);
    --*held;
    return {};
  };
}

// Whether the daemon closed a connection right after its Hello (nothing else comes).
bool closed_after_hello(SecureChannel& channel, Role role) {
  if (!hello_exchange(channel, "Cozinha", role)) return false;
  set_recv_timeout(channel, 5s);
  auto next = recv_message(channel);
  return !next && next.error().kind() == ErrorKind::closed;
}

// A paired peer that opens many connections of one role gets only the role's bound of them served
// at once; the rest are closed right after their Hello, and the burst is told once. Other roles
// of that peer are still served, and once the held ones end the role is served again.
TEST_F(Incoming, ConnectionsOfOneRoleFromOnePeerAreBoundedAndARefusedBurstIsToldOnce) {
  pair_with({&peer});
  auto held = std::make_shared<std::atomic<int>>(0);
  DaemonServices services;
  services.roles.stream = holding(held);
  services.roles.probe = holding(held);
  auto state = serve(services);
  auto events = subscribe_events();
  const std::size_t bound = role_connection_bound(Role::Stream);
  std::vector<std::shared_ptr<SecureChannel>> open;
  for (std::size_t i = 0; i < bound; ++i) {
    auto channel = dial(peer);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(hello_exchange(**channel, "Cozinha", Role::Stream));
    open.push_back(*channel);
  }
  ASSERT_TRUE(eventually([&] { return *held == static_cast<int>(bound); }));
  for (int i = 0; i < 6; ++i) {
    auto channel = dial(peer);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(closed_after_hello(**channel, Role::Stream)) << "connection " << i;
  }
  auto probe = dial(peer);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(hello_exchange(**probe, "Cozinha", Role::Probe));
  ASSERT_TRUE(eventually([&] { return *held == static_cast<int>(bound) + 1; }))
      << "another role of the same peer is served";
  const std::string told =
      fmt::format("recusando conexões Stream de Cozinha: {} já abertas", bound);
  auto lines = log_lines(events);
  EXPECT_EQ(std::ranges::count(lines, told), 1) << "the burst is told once";

  for (auto& channel : open) shutdown_channel(*channel);
  open.clear();
  ASSERT_TRUE(eventually([&] { return *held == 1; }));
  auto again = dial(peer);
  ASSERT_TRUE(again);
  ASSERT_TRUE(hello_exchange(**again, "Cozinha", Role::Stream));
  ASSERT_TRUE(eventually([&] { return *held == 2; })) << "served again once there is room";
  EXPECT_EQ(state->served.copy().by_peer_role.size(), 2u);
  shutdown_channel(**again);
  shutdown_channel(**probe);
  ASSERT_TRUE(eventually([&] { return state->served_total == 0; }));
  EXPECT_TRUE(state->served.copy().by_peer_role.empty());
}

// At the limit of all served connections an accepted socket is closed before its handshake, and
// without a thread; the refusals are told once.
TEST_F(Incoming, AllServedConnectionsAreBoundedBeforeAnyThreadStarts) {
  pair_with({&peer});
  auto held = std::make_shared<std::atomic<int>>(0);
  auto spawned = std::make_shared<std::atomic<int>>(0);
  DaemonServices services;
  services.roles.probe = holding(held);
  services.roles.stream = holding(held);
  services.spawn = [spawned](std::function<void()> body) {
    ++*spawned;
    return system_spawner()(std::move(body));
  };
  DaemonOptions options = test_options();
  options.max_served_connections = 3;
  auto state = serve(services, options);
  auto events = subscribe_events();
  std::vector<std::shared_ptr<SecureChannel>> open;
  for (Role role : {Role::Probe, Role::Probe, Role::Stream}) {
    auto channel = dial(peer);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(hello_exchange(**channel, "Cozinha", role));
    open.push_back(*channel);
  }
  ASSERT_TRUE(eventually([&] { return *held == 3; }));
  const int before = *spawned;
  for (int i = 0; i < 5; ++i) {
    auto refused = *TcpSocket::connect(SocketAddress::loopback(acceptor.port()), 3s);
    uint8_t byte = 0;
    auto read = refused.recv_exact({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::closed) << "closed at once, connection " << i;
  }
  EXPECT_EQ(*spawned, before) << "no thread for a refused connection";
  auto lines = log_lines(events);
  EXPECT_EQ(std::ranges::count(lines, std::string("recusando conexões recebidas: 3 já abertas")),
            1);
  for (auto& channel : open) shutdown_channel(*channel);
  ASSERT_TRUE(eventually([&] { return state->served_total == 0; }));
  auto channel = dial(peer);
  ASSERT_TRUE(channel) << "room again";
  EXPECT_TRUE(hello_exchange(**channel, "Cozinha", Role::Probe));
  ASSERT_TRUE(eventually([&] { return *held == 1; }));
  shutdown_channel(**channel);
  ASSERT_TRUE(eventually([&] { return state->served_total == 0; }));
}

TEST_F(Incoming, ConnectionWithoutAThreadIsDroppedNotFatal) {
  DaemonServices services;
  services.spawn = [](std::function<void()>) { return false; };
  auto state = make_state(local, 0, services);
  auto pair = make_socket_pair();
  EXPECT_FALSE(admit_connection(state, std::move(pair.server)));
  EXPECT_EQ(state->pending_handshakes, 0u);
  EXPECT_TRUE(state->pending_by_source.copy().empty());
  uint8_t byte = 0;
  EXPECT_FALSE(pair.client.recv_exact({&byte, 1})) << "the socket is closed";
}

TEST_F(Incoming, RolesReachTheirFeatureWithTheStoredName) {
  pair_with({&peer});
  std::string transfer_name;
  DaemonServices services;
  services.roles.transfer = [&](RoleConnection& connection) -> Result<std::filesystem::path> {
    transfer_name = connection.peer_name;
    return std::filesystem::path("/tmp/recebido.txt");
  };
  serve(services);
  auto events = subscribe_events();

  struct Case {
    const char* scenario;
    Role role;
    std::optional<Msg> answer;  // the message the peer gets after Hello, none: closed
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"pairing is refused here", Role::Pair, std::nullopt,
       "conexão recebida descartada: pedido de pareamento fora do modo de pareamento"},
      {"desk from a computer without Deroz Uzer", Role::Desk,
       Msg{msg::DeskBye{"este computador não está mandando as telas para você"}}, std::nullopt},
      {"a feature not built yet", Role::Audio, std::nullopt,
       "o som com Cozinha parou: função ainda não disponível neste computador"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto channel = dial(peer);
    ASSERT_TRUE(channel);
    // The peer's own name differs from the stored one; the stored one is used.
    auto hello = hello_exchange(**channel, "Nome Novo", c.role);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->role, Role::Daemon);
    EXPECT_EQ(hello->name, "Sala");
    auto next = recv_control(**channel);
    if (c.answer) {
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, *c.answer);
    } else {
      EXPECT_FALSE(next);
    }
    if (c.line) {
      EXPECT_TRUE(wait_for_log(events, *c.line));
    }
  }

  // A phone's screen is taken from a phone alone: a computer, or a device whose kind is unknown,
  // is closed before anything of its stream is read.
  const struct {
    std::optional<std::string> os;
    const char* line;
  } mirrors[] = {
      {std::nullopt,
       "a tela de Cozinha não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui"},
      {"linux",
       "a tela de Cozinha não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui"},
      {"android",
       "a tela de Cozinha não pôde ser mostrada: função ainda não disponível neste computador"},
  };
  for (const auto& m : mirrors) {
    SCOPED_TRACE(m.os.value_or("no os"));
    ASSERT_TRUE(remember_peer(Peer{peer.id(), "Cozinha", m.os}));
    auto channel = dial(peer);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(hello_exchange(**channel, "Nome Novo", Role::Mirror));
    EXPECT_FALSE(recv_control(**channel));
    EXPECT_TRUE(wait_for_log(events, m.line));
  }

  auto channel = dial(peer);
  ASSERT_TRUE(hello_exchange(**channel, "Nome Novo", Role::Transfer));
  bool received = eventually([&] {
    while (auto event = events.try_recv()) {
      if (auto* file = std::get_if<ui_event::FileReceived>(&*event)) {
        return file->from == "Cozinha" && file->path == "/tmp/recebido.txt";
      }
    }
    return false;
  });
  EXPECT_TRUE(received);
  EXPECT_EQ(transfer_name, "Cozinha");
}

TEST(MirrorTarget, ChosenMonitorElseTheFirst) {
  ScratchDir dir;
  ScopedEnv home("TOVRA_HOME", dir.path().string());
  Device local{"Sala"};
  DaemonServices services;
  services.input_monitors = [] {
    return std::optional<std::vector<Rect>>{{Rect{0, 0, 100, 100}, Rect{100, 0, 50, 50}}};
  };
  auto state = make_state(local, 0, services);
  EXPECT_EQ(mirror_target(*state, "phone"), (Rect{0, 0, 100, 100})) << "no choice";
  state->settings.with_lock([&](Settings& s) { s.phone_screens["phone"] = {local.id(), 2, 1}; });
  EXPECT_EQ(mirror_target(*state, "phone"), (Rect{100, 0, 50, 50})) << "monitor 2 here";
  state->settings.with_lock([&](Settings& s) { s.phone_screens["phone"] = {"other", 2, 1}; });
  EXPECT_EQ(mirror_target(*state, "phone"), (Rect{0, 0, 100, 100})) << "chosen on another";
  state->settings.with_lock([&](Settings& s) { s.phone_screens["phone"] = {local.id(), 7, 1}; });
  EXPECT_EQ(mirror_target(*state, "phone"), (Rect{0, 0, 100, 100})) << "no monitor 7";
}

}  // namespace
}  // namespace tovra::test
