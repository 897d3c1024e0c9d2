// TCP sockets: a connected stream socket and a listener, each owning its descriptor and closing it
// when destroyed. Every system call is wrapped here, once, where errno becomes an Error. One thread
// may read while another writes; shutdown may come from any thread and wakes both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "kit/error.h"
#include "wire/socket_address.h"

namespace tovra {

class TcpSocket {
 public:
  // Takes over a connected stream socket's descriptor.
  using Deadline = std::chrono::steady_clock::time_point;

  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects, giving up after `timeout`; a refusal or the time-out fails. `give_up`, when given,
  // is asked about every 100 ms while the connection is pending; true abandons it (an error of kind
  // closed).
  [[nodiscard]] static Result<TcpSocket> connect(const SocketAddress& address,
                                                 std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& give_up = {});

  // A second descriptor of the same connection. Shutting it down ends the connection for both;
  // closing it leaves the other open. Lets another thread shut a connection that this one is
  // still using, without the risk of hitting a descriptor number the system has reused.
  [[nodiscard]] Result<TcpSocket> duplicate() const;

  [[nodiscard]] Status set_nodelay(bool on);
  // 0 ms waits without end.
  [[nodiscard]] Status set_recv_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] Status set_send_timeout(std::chrono::milliseconds timeout);

  // An absolute limit for every later receive and send, whatever the per-call time-outs say:
  // once it has passed, they fail with an error of kind timed_out, however slowly the peer
  // trickles its bytes. None lifts it. Set and lifted by the thread that owns the connection,
  // before the socket is shared.
  void set_deadline(std::optional<Deadline> deadline);
  std::optional<Deadline> deadline() const;

  // Fills all of `buffer`. An interrupted receive is repeated; the end of the stream first fails
  // with an error of kind closed; an expired receive time-out, or the deadline, with one of kind
  // timed_out. Every byte is counted in received_bytes as soon as it is read, even when the buffer
  // is not full yet.
  [[nodiscard]] Status recv_exact(std::span<uint8_t> buffer);
  // The same under a further deadline `until` (the earlier of it and the socket's own holds); the
  // receive time-out still bounds each wait for bytes.
  [[nodiscard]] Status recv_exact(std::span<uint8_t> buffer, Deadline until);
  // How many bytes recv_exact has read on this socket so far; any thread may ask.
  uint64_t received_bytes() const { return received_.load(std::memory_order_relaxed); }
  // Writes all of `bytes`, repeating partial and interrupted writes. Never raises SIGPIPE. The
  // deadline, when set, bounds the whole write.
  [[nodiscard]] Status send_all(std::span<const uint8_t> bytes);
  // Whether a write would find room in the send buffer now (a small message then leaves without
  // waiting on the peer).
  [[nodiscard]] bool writable_now() const;

  // Shuts both directions: a blocked reader wakes with the end of the stream.
  [[nodiscard]] Status shutdown_both();

  [[nodiscard]] Result<SocketAddress> peer_address() const;
  [[nodiscard]] Result<SocketAddress> local_address() const;

  int fd() const { return fd_; }

 private:
  // Waits until the socket is ready for `events` or the deadline (the earlier of the socket's own
  // and `until`) passes; at once without one.
  [[nodiscard]] Status wait_before_deadline(short events,
                                            std::optional<Deadline> until = std::nullopt) const;
  [[nodiscard]] Status recv_exact_before(std::span<uint8_t> buffer, std::optional<Deadline> until);

  int fd_ = -1;
  // Nanoseconds of the steady clock; 0: no deadline.
  std::atomic<int64_t> deadline_{0};
  std::atomic<uint64_t> received_{0};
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
