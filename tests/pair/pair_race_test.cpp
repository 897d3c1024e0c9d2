#include "pair/pair_race.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pair/pair_fixture.h"
#include "support/channel_peer.h"
#include "support/trickle.h"

namespace tovra {
namespace {

using test::key_of;
using test::make_identity;
using Channel = std::shared_ptr<SecureChannel>;

TEST(DialsFirst, ByteOrderThenLength) {
  struct Case {
    const char* scenario;
    std::string local, remote;
    bool dials;
  };
  const Case cases[] = {
      {"smaller id dials", "1a", "2b", true},      {"larger id only accepts", "2b", "1a", false},
      {"prefix sorts first", "ab", "abc", true},   {"longer after its prefix", "abc", "ab", false},
      {"equal ids never dial", "ab", "ab", false}, {"bytes compare unsigned", "a", "\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(dials_first(c.local, c.remote), c.dials);
  }
  // Exactly one of two different devices dials.
  EXPECT_NE(dials_first("1a", "2b"), dials_first("2b", "1a"));
}

TEST(HandOver, OnlyTheFirstClaimReachesTheRun) {
  auto race = std::make_shared<PairRace>();
  auto [to_run, taken] = mpsc::channel<Channel>();
  auto pair = test::make_channel_pair();
  EXPECT_TRUE(hand_over(*race, to_run, pair.initiator));
  EXPECT_FALSE(hand_over(*race, to_run, pair.responder));
  EXPECT_EQ(taken.try_recv(), pair.initiator);
  EXPECT_FALSE(taken.try_recv().has_value());
}

PairRaceOptions quick_race() {
  PairRaceOptions options;
  options.poll = std::chrono::milliseconds(10);
  options.channel.connect_timeout = std::chrono::seconds(2);
  options.channel.recv_timeout = std::chrono::seconds(5);
  return options;
}

struct AcceptFixture {
  PairRaceOptions options = quick_race();
  Identity identity = make_identity("aqui");
  std::shared_ptr<PairRace> race = std::make_shared<PairRace>();
  SocketAddress address = SocketAddress::loopback(0);
  std::thread thread;
  mpsc::Receiver<Channel> taken;  // last: start() sets the members above

  AcceptFixture() : taken(start()) {}
  explicit AcceptFixture(PairRaceOptions custom) : options(custom), taken(start()) {}
  ~AcceptFixture() {
    race->stop = true;
    if (thread.joinable()) thread.join();
  }
  mpsc::Receiver<Channel> start() {
    auto listener = TcpListener::bind(SocketAddress::loopback(0));
    address = *listener->local_address();
    auto [to_run, receiver] = mpsc::channel<Channel>();
    thread = std::thread(pair_accept_thread, std::move(*listener), share_key(key_of(identity)),
                         race, std::move(to_run), options);
    return std::move(receiver);
  }
};

TEST(PairAcceptThread, FailedHandshakeIsDroppedAndTheNextConnectionHandedOver) {
  AcceptFixture f;
  {
    // A client that connects and leaves without a handshake.
    auto stray = TcpSocket::connect(f.address, std::chrono::seconds(2));
    ASSERT_TRUE(stray.has_value());
  }
  Identity other = make_identity("lá");
  auto dialled = connect_channel(f.address, key_of(other));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().chain();
  auto handed = f.taken.recv();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ((*handed)->peer_id(), other.public_key);
  EXPECT_EQ((*handed)->verification_code(), (*dialled)->verification_code());
  EXPECT_FALSE((*handed)->initiator());
  EXPECT_TRUE(f.race->taken);
  // The thread ended after handing over and closed the listener.
  f.thread.join();
  EXPECT_FALSE(TcpSocket::connect(f.address, std::chrono::seconds(2)).has_value());
}

TEST(PairAcceptThread, SilentConnectionsHoldUpNoOther) {
  // The accepting side would wait a minute for each silent client, far longer than the device
  // that dials gives the handshake: only handshakes side by side let the device through.
  PairRaceOptions patient = quick_race();
  patient.channel.recv_timeout = std::chrono::seconds(60);
  patient.max_handshakes = 3;
  // Every client here comes from one address: let it hold all the places (the bound by address
  // has a test of its own).
  patient.max_per_source = 3;
  AcceptFixture f(patient);
  std::vector<TcpSocket> silent;
  for (int i = 0; i < 4; ++i) {  // one more than the handshakes allowed: it is closed at once
    auto socket = TcpSocket::connect(f.address, std::chrono::seconds(2));
    ASSERT_TRUE(socket.has_value());
    silent.push_back(std::move(*socket));
  }
  // The fourth silent client is closed by the accepting side without a word.
  std::array<uint8_t, 1> byte{};
  auto refused = silent.back().recv_exact(byte);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::closed);
  silent.pop_back();
  silent.pop_back();  // one handshake fails, and its place frees soon after

  Identity other = make_identity("lá");
  Result<std::shared_ptr<SecureChannel>> dialled = fail("ainda não");
  for (int tries = 0; tries < 100 && !dialled; ++tries) {
    dialled = connect_channel(f.address, key_of(other));
    if (!dialled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(dialled.has_value()) << dialled.error().chain();
  auto handed = f.taken.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ((*handed)->peer_id(), other.public_key);
  // The silent ones are still in their handshakes; ending them lets the thread finish.
  silent.clear();
}

// A client that connects and sends a frame that is no handshake message, and waits until the
// accepting side has closed the connection.
void failed_handshake_from(std::array<uint8_t, 4> source, const SocketAddress& to) {
  TcpSocket socket = test::connect_from(source, to);
  ASSERT_TRUE(write_frame(socket, std::vector<uint8_t>(10, 0)));
  std::array<uint8_t, 1> byte{};
  EXPECT_FALSE(socket.recv_exact(byte));
}

TEST(PairAcceptThread, AddressThatFailsItsHandshakesIsRefusedForTheRun) {
  AcceptFixture f;  // three failures allowed for each address
  for (int i = 0; i < 3; ++i) failed_handshake_from({127, 0, 0, 2}, f.address);
  // A fourth connection from there is closed before any handshake.
  TcpSocket refused = test::connect_from({127, 0, 0, 2}, f.address);
  std::array<uint8_t, 1> byte{};
  auto read = refused.recv_exact(byte);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::closed);
  // A device at another address pairs as usual.
  Identity other = make_identity("lá");
  auto dialled = connect_channel(f.address, key_of(other));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().chain();
  auto handed = f.taken.recv();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ((*handed)->peer_id(), other.public_key);
}

TEST(PairAcceptThread, TricklingHandshakesEndAtTheLimitAndHoldFewPlaces) {
  PairRaceOptions options = quick_race();
  options.channel.recv_timeout = std::chrono::seconds(60);
  options.handshake_limit = std::chrono::milliseconds(500);
  AcceptFixture f(options);
  // Three trickling connections from one address: two take its places, the third is closed.
  std::vector<std::unique_ptr<test::Trickler>> tricklers;
  for (int i = 0; i < 3; ++i) {
    tricklers.push_back(
        std::make_unique<test::Trickler>(test::connect_from({127, 0, 0, 2}, f.address)));
  }
  // A device at another address gets a place and pairs meanwhile.
  Identity other = make_identity("lá");
  auto dialled = connect_channel(f.address, key_of(other));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().chain();
  ASSERT_TRUE(f.taken.recv().has_value());
  // However slowly they send, the handshakes end at the limit, long before the per-read time-out.
  for (auto& trickler : tricklers) EXPECT_TRUE(trickler->cut_off());
  f.thread.join();
}

TEST(PairAcceptThread, ConnectionWithoutAThreadIsDroppedNotFatal) {
  PairRaceOptions options = quick_race();
  std::atomic<int> refusals{0};
  options.start_thread = [&refusals](std::function<void()> body) {
    if (refusals++ == 0) return false;  // the first connection gets no thread
    return start_detached_thread(std::move(body));
  };
  AcceptFixture f(options);
  Identity other = make_identity("lá");
  auto first = connect_channel(f.address, key_of(other));
  EXPECT_FALSE(first.has_value()) << "closed without a handshake";
  auto second = connect_channel(f.address, key_of(other));
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  ASSERT_TRUE(f.taken.recv().has_value());
}

TEST(PairAcceptThread, StopEndsItAndClosesTheListener) {
  AcceptFixture f;
  f.race->stop = true;
  f.thread.join();
  EXPECT_FALSE(TcpSocket::connect(f.address, std::chrono::seconds(2)).has_value());
  EXPECT_FALSE(f.taken.recv().has_value());  // every sender gone, nothing handed over
}

TEST(PairAcceptThread, ConnectionAfterTheOtherThreadClaimedIsDropped) {
  AcceptFixture f;
  f.race->taken = true;
  f.thread.join();
  EXPECT_FALSE(f.taken.recv().has_value());
}

// A listener that answers handshakes with `identity`'s key and counts the connections it got.
class Responder {
 public:
  explicit Responder(const Identity& identity, SocketAddress bind = SocketAddress::loopback(0))
      : listener_(std::move(*TcpListener::bind(bind))),
        port_(listener_.local_address()->port()),
        key_(key_of(identity)) {
    thread_ = std::thread([this] {
      while (!done_) {
        auto socket = listener_.accept(std::chrono::milliseconds(10));
        if (!socket) continue;
        ++connections_;
        auto channel = noise_handshake(std::move(*socket), key_, NoiseRole::responder);
        if (channel) channels_.push_back(*channel);
      }
    });
  }
  ~Responder() {
    done_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  TcpListener listener_;
  std::uint16_t port_;
  std::vector<uint8_t> key_;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::vector<Channel> channels_;
  std::thread thread_;
};

TEST(PairConnectThread, DialsOnlyPairingRecordsOfLargerIdsWhoseKeyMatches) {
  auto [local, larger] = test::ordered_identities("aqui", "maior");
  // `smaller` sorts before `local`: that device dials, this one only accepts.
  Identity smaller = make_identity("menor");
  while (!(smaller.public_key < local.public_key)) smaller = make_identity("menor");
  Identity stranger = make_identity("estranho");

  Responder daemon_mode(larger), first_sorting(smaller), wrong_key(stranger), target(larger);
  auto [to, found] = mpsc::channel<Found>();
  const Ipv4 loopback{127, 0, 0, 1};
  const Ipv4 nobody{127, 0, 0, 2};  // nothing listens there on the same port
  to.send(Found{larger.public_key, "d", {loopback}, daemon_mode.port(), false, "linux"});
  to.send(Found{smaller.public_key, "s", {loopback}, first_sorting.port(), true, "linux"});
  to.send(Found{larger.public_key, "w", {loopback}, wrong_key.port(), true, "linux"});
  to.send(Found{larger.public_key, "t", {nobody, loopback}, target.port(), true, "linux"});

  auto race = std::make_shared<PairRace>();
  auto [to_run, taken] = mpsc::channel<Channel>();
  std::thread thread(pair_connect_thread, std::move(found), local.public_key,
                     share_key(key_of(local)), race, std::move(to_run), quick_race());
  auto handed = taken.recv();
  thread.join();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ((*handed)->peer_id(), larger.public_key);
  EXPECT_TRUE((*handed)->initiator());
  EXPECT_EQ(daemon_mode.connections(), 0) << "a record out of pairing mode was dialled";
  EXPECT_EQ(first_sorting.connections(), 0) << "the side that sorts after dialled";
  EXPECT_EQ(wrong_key.connections(), 1);
  EXPECT_EQ(target.connections(), 1);
}

TEST(PairConnectThread, EndsWhenDiscoveryCloses) {
  Identity local = make_identity("aqui");
  auto [to, found] = mpsc::channel<Found>();
  auto race = std::make_shared<PairRace>();
  auto [to_run, taken] = mpsc::channel<Channel>();
  std::thread thread(pair_connect_thread, std::move(found), local.public_key,
                     share_key(key_of(local)), race, std::move(to_run), quick_race());
  { [[maybe_unused]] auto gone = std::move(to); }
  thread.join();
  EXPECT_FALSE(taken.recv().has_value());
}

}  // namespace
}  // namespace tovra
