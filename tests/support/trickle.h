// Test ends for slow and hostile peers: a client that trickles a frame one byte at a time and
// tells whether the other side cut it off, and a connect from a chosen loopback source address
// (the whole of 127.0.0.0/8 is local), so that tests can play several hosts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "wire/socket_address.h"
#include "wire/tcp_socket.h"

namespace tovra::test {

// Connects to `to` from `source` (any port). Fails the test and gives a closed socket on failure.
inline TcpSocket connect_from(std::array<uint8_t, 4> source, const SocketAddress& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  TcpSocket socket(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(uint32_t{source[0]} << 24 | uint32_t{source[1]} << 16 |
                                uint32_t{source[2]} << 8 | source[3]);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(::connect(fd, to.native(), to.native_length()), 0);
  return socket;
}

// Sends, on a thread of its own, the header of a frame of 65535 bytes and then one byte every
// `interval`, never finishing it, until the other side ends the connection or `safety` passes.
class Trickler {
 public:
  explicit Trickler(TcpSocket socket,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                    std::chrono::milliseconds safety = std::chrono::seconds(8))
      : socket_(std::move(socket)) {
    thread_ = std::thread([this, interval, safety] {
      const auto give_up = std::chrono::steady_clock::now() + safety;
      const uint8_t header[] = {0xff, 0xff};
      if (!socket_.send_all(header)) {
        cut_off_ = true;
        return;
      }
      while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(interval);
        if (other_side_ended()) {
          cut_off_ = true;
          return;
        }
        const uint8_t byte = 0;
        if (::send(socket_.fd(), &byte, 1, MSG_NOSIGNAL) != 1) {
          cut_off_ = true;
          return;
        }
      }
    });
  }
  ~Trickler() {
    if (thread_.joinable()) thread_.join();
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  // Waits for the trickle to end: true when the other side ended the connection, false when the
  // trickle ran to its safety limit.
  bool cut_off() {
    if (thread_.joinable()) thread_.join();
    return cut_off_;
  }

 private:
  // Whatever the other side sent is read and dropped; its end of the stream, or an error, ends
  // the trickle.
  bool other_side_ended() {
    std::array<uint8_t, 512> sink;
    for (;;) {
      const ssize_t got = ::recv(socket_.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (got > 0) continue;
      if (got == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  TcpSocket socket_;
  std::atomic<bool> cut_off_{false};
  std::thread thread_;
};

}  // namespace tovra::test
