// The UDP socket of every media and measurement stream: IPv4, bound to an ephemeral port on every
// interface, with large buffers, closed on exec. Every system call is wrapped here once. Several
// threads may send through one socket at once (share it with a std::shared_ptr); one thread
// receives. Sends are fire-and-forget: their errors are ignored by every caller, so they report
// nothing.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/error.h"
#include "wire/socket_address.h"

namespace tovra::desk {

inline constexpr int UDP_RECEIVE_BUFFER = 4 * 1024 * 1024;
inline constexpr int UDP_SEND_BUFFER = 1024 * 1024;

// An IPv4 address without a port.
struct Ipv4Address {
  std::array<uint8_t, 4> octets{};

  SocketAddress with_port(uint16_t port) const { return SocketAddress::ipv4(octets, port); }
  bool operator==(const Ipv4Address&) const = default;
};

// The IPv4 address that datagrams go to, from the control connection's peer address: an IPv4
// address as it is, an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as a.b.c.d; any other IPv6
// address fails with "a medição só funciona em IPv4".
[[nodiscard]] Result<Ipv4Address> require_ipv4(const SocketAddress& address);

class UdpSocket {
 public:
  // The buffer sizes the system granted (Linux reports twice the usable size).
  struct BufferSizes {
    int receive = 0;
    int send = 0;
  };

  // One received datagram: its length in the caller's buffer and where it came from.
  struct Received {
    size_t length = 0;
    SocketAddress source;
  };

  // One datagram of a batch receive.
  struct Slot {
    std::span<uint8_t> buffer;
    size_t length = 0;
    bool from_expected = false;
  };

  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t local_port() const { return port_; }
  BufferSizes buffer_sizes() const { return buffers_; }

  // 0 ms waits without end.
  [[nodiscard]] Status set_recv_timeout(std::chrono::milliseconds timeout);
  // IP_TOS, e.g. 184 (DSCP EF) for sound.
  [[nodiscard]] Status set_tos(int tos);

  // One datagram; failures are dropped. Whether the system took the whole datagram, for callers
  // that count what went out.
  bool send_to(std::span<const uint8_t> datagram, const SocketAddress& to) const;
  // Several datagrams to one address in one system call (sendmmsg); failures are dropped.
  void send_batch(std::span<const std::span<const uint8_t>> datagrams,
                  const SocketAddress& to) const;

  // Waits up to the receive time-out for one datagram (longer ones are cut to the buffer). A
  // time-out fails with kind timed_out; a shut-down socket with kind closed.
  [[nodiscard]] Result<Received> recv_from(std::span<uint8_t> buffer) const;
  enum class Wait { up_to_timeout, no };
  // Waits up to the receive time-out for the first datagram (or not at all), then takes whatever
  // else is queued, up to slots.size(), in one system call (recvmmsg). Marks each slot whose
  // source equals `expected`. Returns how many slots were filled.
  [[nodiscard]] Result<size_t> recv_batch(std::span<Slot> slots, const SocketAddress& expected,
                                          Wait wait = Wait::up_to_timeout) const;

  // Wakes a receiver blocked on another thread; later receives fail with kind closed.
  void shutdown() const;

  int fd() const { return fd_; }

 private:
  friend Result<UdpSocket> bind_udp_socket();
  UdpSocket(int fd, uint16_t port, BufferSizes buffers) : fd_(fd), port_(port), buffers_(buffers) {}

  int fd_ = -1;
  uint16_t port_ = 0;
  BufferSizes buffers_;
};

// An IPv4 UDP socket on 0.0.0.0 and a port the system chooses, asking for a 4 MiB receive and a
// 1 MiB send buffer (a refusal is ignored; the sizes granted are read back). Fails with the
// system's error when the socket cannot be made or bound.
[[nodiscard]] Result<UdpSocket> bind_udp_socket();

}  // namespace tovra::desk
