// TCP sockets: a connected stream socket and a listener, each owning its descriptor and closing it
// when destroyed. Every system call is wrapped here, once, where errno becomes an Error. One thread
// may read while another writes; shutdown may come from any thread and wakes both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/error.h"
#include "wire/socket_address.h"

namespace tovra {

class TcpSocket {
 public:
  // Takes over a connected stream socket's descriptor.
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects, giving up after `timeout`; a refusal or the time-out fails.
  [[nodiscard]] static Result<TcpSocket> connect(const SocketAddress& address,
                                                 std::chrono::milliseconds timeout);

  [[nodiscard]] Status set_nodelay(bool on);
  // 0 ms waits without end.
  [[nodiscard]] Status set_recv_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] Status set_send_timeout(std::chrono::milliseconds timeout);

  // Fills all of `buffer`. An interrupted receive is repeated; the end of the stream first fails
  // with an error of kind closed; an expired receive time-out with one of kind timed_out.
  [[nodiscard]] Status recv_exact(std::span<uint8_t> buffer);
  // Writes all of `bytes`, repeating partial and interrupted writes. Never raises SIGPIPE.
  [[nodiscard]] Status send_all(std::span<const uint8_t> bytes);

  // Shuts both directions: a blocked reader wakes with the end of the stream.
  [[nodiscard]] Status shutdown_both();

  [[nodiscard]] Result<SocketAddress> peer_address() const;
  [[nodiscard]] Result<SocketAddress> local_address() const;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&&) = delete;
  TcpListener(const TcpListener&) = delete;

  // Binds (port 0: any free port) and listens.
  [[nodiscard]] static Result<TcpListener> bind(const SocketAddress& address);
  [[nodiscard]] Result<TcpSocket> accept();
  // The same, failing with an error of kind timed_out when no connection comes within `timeout`.
  [[nodiscard]] Result<TcpSocket> accept(std::chrono::milliseconds timeout);
  [[nodiscard]] Result<SocketAddress> local_address() const;

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovra
