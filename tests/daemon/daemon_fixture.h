// Test ends for the daemon: devices with fresh keys, daemon states built in-process on loopback
// (no mDNS: discovery records are written into `discovered` by hand), an acceptor that a test can
// stop, and waits on the event bus. Every wait has a generous safety limit, never a speed check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/accept.h"
#include "daemon/state.h"
#include "state/event_bus.h"
#include "state/peers.h"
#include "support/bytes.h"
#include "support/scratch.h"
#include "wire/channel.h"
#include "wire/noise/x25519.h"

namespace tovra::test {

using namespace std::chrono_literals;

inline constexpr auto kSafetyLimit = 10s;

struct Device {
  noise::KeyPair key = *noise::generate_keypair();
  Identity identity;

  explicit Device(std::string name) {
    identity.name = std::move(name);
    identity.private_key = to_hex(key.private_key);
    identity.public_key = to_hex(key.public_key);
  }
  const std::string& id() const { return identity.public_key; }
};

// Shortened times for every daemon state of the tests.
inline DaemonOptions test_options() {
  DaemonOptions options;
  options.housekeeping_interval = 100ms;
  options.session_timeout = 400ms;
  options.handshake_timeout = 2s;
  options.connect_timeout = 1s;
  return options;
}

inline std::shared_ptr<DaemonState> make_state(const Device& device, uint16_t port = 0,
                                               DaemonServices services = {},
                                               DaemonOptions options = test_options()) {
  auto [inbox, receiver] = mpsc::channel<ClipboardArrival>();
  auto state = DaemonState::create(DaemonStateInit{device.identity, port, std::nullopt, Settings{},
                                                   std::move(inbox), options, std::move(services)});
  EXPECT_TRUE(state.has_value());
  return *state;
}

// Accepts on a loopback listener and admits each socket like the daemon's accept loop, until
// destroyed.
class Acceptor {
 public:
  explicit Acceptor(SocketAddress address = SocketAddress::loopback(0))
      : listener_(*TcpListener::bind(address)) {}
  ~Acceptor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.local_address()->port(); }
  void serve(std::shared_ptr<DaemonState> state) {
    thread_ = std::thread([this, state] {
      while (!stop_) {
        auto socket = listener_.accept(50ms);
        if (socket) admit_connection(state, std::move(*socket));
      }
    });
  }

 private:
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline Found record_for(const Device& device, uint16_t port,
                        std::vector<Ipv4> addrs = {{127, 0, 0, 1}}) {
  return Found{device.id(), device.identity.name, std::move(addrs), port, false, "linux"};
}

// Both ends of one handshake: `local` on the side with `local_role`.
struct ConnectedPair {
  std::shared_ptr<SecureChannel> local;
  std::shared_ptr<SecureChannel> remote;
};
inline ConnectedPair connect_devices(const Device& local, const Device& remote,
                                     NoiseRole local_role) {
  auto listener = *TcpListener::bind(SocketAddress::loopback(0));
  auto client = *TcpSocket::connect(*listener.local_address(), 3s);
  auto server = *listener.accept();
  NoiseRole remote_role =
      local_role == NoiseRole::initiator ? NoiseRole::responder : NoiseRole::initiator;
  TcpSocket local_socket =
      local_role == NoiseRole::initiator ? std::move(client) : std::move(server);
  TcpSocket remote_socket =
      local_role == NoiseRole::initiator ? std::move(server) : std::move(client);
  auto other = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(remote_socket), remote.key.private_key, remote_role);
  });
  auto mine = noise_handshake(std::move(local_socket), local.key.private_key, local_role);
  auto theirs = other.get();
  EXPECT_TRUE(mine && theirs);
  return {*mine, *theirs};
}

// Waits for a log line with exactly `text` on the bus; false at the safety limit.
// The next control message on `channel`; Unknown (and a test failure) when none comes.
inline Msg next_control(SecureChannel& channel) {
  auto message = recv_control(channel);
  EXPECT_TRUE(message) << message.error().chain();
  return message ? *message : Msg{msg::Unknown{}};
}

inline bool wait_for_log(mpsc::Receiver<UiEvent>& events, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_timeout(50ms);
    if (!event) continue;
    if (auto* log = std::get_if<ui_event::Log>(&*event); log && log->text == text) return true;
  }
  return false;
}

// Polls `condition` until it holds; false at the safety limit.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A configuration folder of its own with peers.json listing `paired`.
class DaemonFixture : public ::testing::Test {
 protected:
  void pair_with(const std::vector<const Device*>& paired) {
    for (const Device* device : paired) {
      ASSERT_TRUE(remember_peer(Peer{device->id(), device->identity.name, std::nullopt}));
    }
  }
  ScratchDir dir_;
  ScopedEnv home_{"TOVRA_HOME", (dir_ / "tovra").string()};
  ScopedEnv no_debug_{"TOVRA_DEBUG", std::nullopt};
};

}  // namespace tovra::test
