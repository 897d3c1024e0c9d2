/*
 * Wraps the socket calls in two owning types, a connected stream and a listener that yields such
 * streams. Streams come from connect, accept or duplicate and are left in blocking mode by
 * connect. Reads and writes loop over partial results, and before each recv or send they pass
 * through one poll-based wait that enforces the absolute deadline; with no deadline that wait is
 * skipped and the blocking call waits under its own socket time-out. The deadline and the byte
 * count are atomics, so other threads can look at them while a transfer runs. Failed system calls
 * come back as errors naming the call.
 */
#include "wire/tcp_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra {

namespace {

Error end_of_stream() { return Error("fim inesperado da conexão", ErrorKind::closed); }

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A negative
// value becomes 0, which the socket time-out options take as no limit.
timeval to_timeval(std::chrono::milliseconds timeout) {
  const auto count = timeout.count() < 0 ? 0 : timeout.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
}

// The socket's receive time-out (SO_RCVTIMEO), none when it has none or it cannot be read.
std::optional<std::chrono::milliseconds> receive_timeout(int fd) {
  timeval value{};
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length) != 0) return std::nullopt;
  const auto timeout = std::chrono::milliseconds(int64_t{value.tv_sec} * 1000 + value.tv_usec / 1000);
  // The kernel reports an unset time-out as zero, so zero must not be taken for a limit that has
  // already run out.
  if (timeout.count() <= 0) return std::nullopt;
  return timeout;
}

Result<SocketAddress> address_of(int fd, bool peer) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size of the address written, which
  // from_native needs.
  socklen_t length = sizeof storage;
  auto* native = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? getpeername(fd, native, &length) : getsockname(fd, native, &length)) != 0) {
    return std::unexpected(system_error(peer ? "getpeername" : "getsockname", errno));
  }
  return SocketAddress::from_native(storage, length);
}

Status set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(system_error("fcntl", errno));
  // Changes only O_NONBLOCK and keeps the other status flags, which F_SETFL would otherwise
  // overwrite.
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(system_error("fcntl", errno));
  return {};
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Atomics cannot be moved, so their values are loaded and stored. The source is left with -1,
// which its destructor skips; otherwise both objects would close the same descriptor.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(other.fd_), deadline_(other.deadline_.load()), received_(other.received_.load()) {
  other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this test a self-move would close the live descriptor and then forget it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    deadline_ = other.deadline_.load();
    received_ = other.received_.load();
    other.fd_ = -1;
  }
  return *this;
}

// The new object starts with no deadline and a received count of 0, since neither is carried over.
// Options such as the time-outs belong to the shared socket and so apply to both descriptors.
Result<TcpSocket> TcpSocket::duplicate() const {
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("fcntl F_DUPFD_CLOEXEC", errno));
  return TcpSocket(fd);
}

void TcpSocket::set_deadline(std::optional<Deadline> deadline) {
  // 0 means none; a deadline that falls on the clock's zero is moved by a nanosecond.
  int64_t value = 0;
  // A deadline at or before the clock's zero is stored as 1, a moment long past, so it still
  // expires instead of reading as none.
  if (deadline) value = std::max<int64_t>(1, deadline->time_since_epoch().count());
  deadline_ = value;
}

std::optional<TcpSocket::Deadline> TcpSocket::deadline() const {
  const int64_t value = deadline_.load();
  if (value == 0) return std::nullopt;
  return Deadline(Deadline::duration(value));
}

Status TcpSocket::wait_before_deadline(short events, std::optional<Deadline> until) const {
  auto limit = deadline();
  // A further limit can only shorten the wait, never extend the socket's own deadline.
  if (until && (!limit || *until < *limit)) limit = until;
  if (!limit) return {};
  for (;;) {
    // Rounded up so that a remaining 0.3 ms polls for 1 ms; rounding down would give 0 and report
    // expiry too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("prazo da conexão esgotado", ErrorKind::timed_out);
    pollfd waiting{fd_, events, 0};
    // The cap keeps the count within poll's int. With 150 s left it polls for 60, 60 and 30 s,
    // working out the rest anew after each empty wait or signal.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready > 0) return {};  // ready, or an error or hang-up that the next call reports
    if (ready < 0 && errno != EINTR) return std::unexpected(system_error("poll", errno));
  }
}

bool TcpSocket::writable_now() const {
  pollfd waiting{fd_, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // poll also returns a positive count for an error or a hang-up alone, so the POLLOUT bit itself
  // is checked.
  return ready > 0 && (waiting.revents & POLLOUT) != 0;
}

Result<TcpSocket> TcpSocket::connect(const SocketAddress& address,
                                     std::chrono::milliseconds timeout,
                                     const std::function<bool()>& give_up) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_error("socket", errno));
  // Takes ownership at once, so every failing return below closes the descriptor.
  TcpSocket socket(fd);
  if (::connect(fd, address.native(), address.native_length()) != 0) {
    // The socket is non-blocking, so a connection still under way shows up as EINPROGRESS; other
    // errors are final.
    if (errno != EINPROGRESS) return std::unexpected(system_error("connect", errno));
    pollfd waiting{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (give_up && give_up()) return fail("conexão abandonada", ErrorKind::closed);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto slice = left.count() < 0 ? std::chrono::milliseconds(0) : left;
      // Short slices let give_up be asked again. With a 250 ms time-out the waits are about 100,
      // 100 and 50 ms.
      if (give_up) slice = std::min(slice, std::chrono::milliseconds(100));
      const int ready = ::poll(&waiting, 1, static_cast<int>(slice.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(system_error("poll", errno));
      // An empty slice shorter than the time left is only a pause to ask give_up; once the slice
      // covers all that was left, an empty wait is the time-out.
      if (ready == 0 && slice < left) continue;
      if (ready == 0) return std::unexpected(system_error("connect", ETIMEDOUT));
      break;
    }
    // A refused connection also wakes poll, so the real outcome has to be fetched from SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(system_error("getsockopt", errno));
    }
    if (error != 0) return std::unexpected(system_error("connect", error));
  }
  // Back to blocking: recv_exact and send_all return EAGAIN as an error and, without a deadline,
  // rely on the call itself to wait.
  if (auto blocking = set_blocking(fd, true); !blocking) return std::unexpected(blocking.error());
  return socket;
}

Status TcpSocket::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return std::unexpected(system_error("setsockopt TCP_NODELAY", errno));
  }
  return {};
}

Status TcpSocket::set_recv_timeout(std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    return std::unexpected(system_error("setsockopt SO_RCVTIMEO", errno));
  }
  return {};
}

Status TcpSocket::set_send_timeout(std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    return std::unexpected(system_error("setsockopt SO_SNDTIMEO", errno));
  }
  return {};
}

Status TcpSocket::recv_exact(std::span<uint8_t> buffer) {
  return recv_exact_before(buffer, std::nullopt);
}

Status TcpSocket::recv_exact(std::span<uint8_t> buffer, Deadline until) {
  return recv_exact_before(buffer, until);
}

// Shared body of both recv_exact forms. An empty buffer succeeds without touching the socket.
// After a failure, bytes already read stay in the buffer and are gone from the stream, so the call
// cannot simply be repeated from the start.
Status TcpSocket::recv_exact_before(std::span<uint8_t> buffer, std::optional<Deadline> until) {
  // Under a further deadline the receive waits in poll, where the receive time-out must still
  // bound each wait for bytes as it bounds a blocking recv.
  const auto per_read = until ? receive_timeout(fd_) : std::nullopt;
  size_t done = 0;
  while (done < buffer.size()) {
    std::optional<Deadline> limit = until;
    // Renewed for every read: a 5 s time-out allows 5 s of silence each time, but never past
    // until. per_read is set only when until is, so the dereference holds.
    if (per_read) limit = std::min(*until, std::chrono::steady_clock::now() + *per_read);
    if (auto ready = wait_before_deadline(POLLIN, limit); !ready) return ready;
    const ssize_t got = ::recv(fd_, buffer.data() + done, buffer.size() - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      // Relaxed order is enough because the count stands alone and publishes no other data.
      received_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    } else if (got == 0) {
      return std::unexpected(end_of_stream());
    } else if (errno != EINTR) {
      return std::unexpected(system_error("recv", errno));
    }
  }
  return {};
}

Status TcpSocket::send_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (auto ready = wait_before_deadline(POLLOUT); !ready) return ready;
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
    } else if (sent == 0) {
      return fail("escrita não aceitou nenhum byte", ErrorKind::closed);
    } else if (errno != EINTR) {
      return std::unexpected(system_error("send", errno));
    }
  }
  return {};
}

// Leaves the descriptor open, so its number cannot be reused while another thread is still in a
// call on it; the destructor closes it.
Status TcpSocket::shutdown_both() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return std::unexpected(system_error("shutdown", errno));
  return {};
}

Result<SocketAddress> TcpSocket::peer_address() const { return address_of(fd_, true); }

Result<SocketAddress> TcpSocket::local_address() const { return address_of(fd_, false); }

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TcpListener> TcpListener::bind(const SocketAddress& address) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket", errno));
  TcpListener listener(fd);
  const int reuse = 1;
  // Must come before bind to have effect; it lets a restarted listener take its port again while
  // old connections linger in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return std::unexpected(system_error("setsockopt SO_REUSEADDR", errno));
  }
  if (::bind(fd, address.native(), address.native_length()) != 0) {
    return std::unexpected(system_error("bind", errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(system_error("listen", errno));
  return listener;
}

Result<TcpSocket> TcpListener::accept() {
  for (;;) {
    // SOCK_CLOEXEC is set in the same call, leaving no gap in which a child process could inherit
    // the descriptor.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket(fd);
    if (errno != EINTR) return std::unexpected(system_error("accept", errno));
  }
}

Result<TcpSocket> TcpListener::accept(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready > 0) return accept();
    if (ready == 0) return std::unexpected(system_error("accept", ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(system_error("poll", errno));
  }
}

// After binding to port 0, this tells which port the system chose.
Result<SocketAddress> TcpListener::local_address() const { return address_of(fd_, false); }

}  // namespace tovra
