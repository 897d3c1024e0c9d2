/*
 * Wraps one IPv4 UDP socket that is closed with its owning object. bind_udp_socket creates it on a
 * port the system picks; datagrams then go out and come in singly or in batches through the
 * kernel's multi-message calls. Sending tolerates loss and reports at most a bool, while receiving
 * separates a timeout, a shut-down socket and other errors by kind. shutdown lets another thread
 * end a blocked receive before the object is destroyed.
 */
#include "desk/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tovra::desk {

namespace {

constexpr char NOT_IPV4[] = "a medição só funciona em IPv4";
// recvmmsg and sendmmsg take at most this many datagrams per call here.
constexpr size_t BATCH_MAX = 64;

// Port and address are compared as they stand in network byte order, so no conversion is needed.
// An expected address that is not IPv4 matches no sender.
bool same_ipv4(const sockaddr_in& from, const SocketAddress& expected) {
  if (!expected.is_ipv4()) return false;
  const auto* want = reinterpret_cast<const sockaddr_in*>(expected.native());
  return from.sin_family == AF_INET && from.sin_port == want->sin_port &&
         from.sin_addr.s_addr == want->sin_addr.s_addr;
}

}  // namespace

Result<Ipv4Address> require_ipv4(const SocketAddress& address) {
  Ipv4Address result;
  if (address.is_ipv4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.native());
    std::memcpy(result.octets.data(), &in->sin_addr, 4);
    return result;
  }
  if (address.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.native());
    const uint8_t* bytes = in6->sin6_addr.s6_addr;
    // An IPv4-mapped IPv6 address is ten zero bytes, two of 0xff and then the four IPv4 bytes,
    // which are copied from offset 12. Other IPv6 addresses are refused.
    const bool mapped = std::all_of(bytes, bytes + 10, [](uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) {
      std::memcpy(result.octets.data(), bytes + 12, 4);
      return result;
    }
  }
  return fail(NOT_IPV4);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), port_(other.port_), buffers_(other.buffers_) {
  // -1 marks an object that owns no descriptor. Without it both destructors would close the same
  // number, which may by then belong to another file.
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Assigning an object to itself must not reach the close below, which would leave it holding a
  // closed descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    buffers_ = other.buffers_;
    other.fd_ = -1;
  }
  return *this;
}

Result<UdpSocket> bind_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(system_error("socket", errno));
  // Refusals are ignored: the socket works with the system's defaults, and the sizes granted are
  // read back below.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &UDP_RECEIVE_BUFFER, sizeof UDP_RECEIVE_BUFFER);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &UDP_SEND_BUFFER, sizeof UDP_SEND_BUFFER);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose a free port; getsockname below finds out which one it was.
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error("bind", error));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error("getsockname", error));
  }
  // Linux reports double the size that was set, to allow for its own bookkeeping, so these numbers
  // need not equal the requested ones.
  UdpSocket::BufferSizes buffers;
  socklen_t option_length = sizeof buffers.receive;
  (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, &option_length);
  // getsockopt also writes to the length, so it is set again before the second call.
  option_length = sizeof buffers.send;
  (void)::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, &option_length);
  return UdpSocket(fd, ntohs(bound.sin_port), buffers);
}

Status UdpSocket::set_recv_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of 0
  // means no limit, so a waiting receive can block for good.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(system_error("setsockopt SO_RCVTIMEO", errno));
  }
  return {};
}

Status UdpSocket::set_tos(int tos) {
  // The value is the whole TOS byte. A DSCP class sits in its upper six bits, so class 46 is
  // passed as 46 << 2 = 184.
  if (::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    return std::unexpected(system_error("setsockopt IP_TOS", errno));
  }
  return {};
}

bool UdpSocket::send_to(std::span<const uint8_t> datagram, const SocketAddress& to) const {
  ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.native(),
                          to.native_length());
  // An empty datagram counts as sent, since 0 bytes of 0 went out. The reason for a failure is not
  // passed on.
  return sent >= 0 && static_cast<size_t>(sent) == datagram.size();
}

// Sends in groups of up to BATCH_MAX, so 150 datagrams go as 64, 64 and 22. Nothing reports which
// ones were dropped.
void UdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams,
                           const SocketAddress& to) const {
  std::array<iovec, BATCH_MAX> vectors;
  std::array<mmsghdr, BATCH_MAX> messages;
  while (!datagrams.empty()) {
    const size_t count = std::min(datagrams.size(), BATCH_MAX);
    for (size_t i = 0; i < count; ++i) {
      // iovec has no const form; sending only reads the bytes, so the cast does not lead to a
      // write.
      vectors[i].iov_base = const_cast<uint8_t*>(datagrams[i].data());
      vectors[i].iov_len = datagrams[i].size();
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.native());
      messages[i].msg_hdr.msg_namelen = to.native_length();
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < count) {
      // A call that fails partway returns the count sent so far, and the next one starts at the
      // datagram that failed. With 5 datagrams and the third refused, it returns 2, then -1, and
      // after the skip 2 more.
      const int result = ::sendmmsg(fd_, messages.data() + sent,
                                    static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
      if (result < 0) {
        if (errno == EINTR) continue;
        // The datagram at the head failed (a full buffer, an unreachable port): drop it and go on
        // with the rest, as single sends would.
        ++sent;
        continue;
      }
      sent += static_cast<size_t>(result);
    }
    datagrams = datagrams.subspan(count);
  }
}

Result<UdpSocket::Received> UdpSocket::recv_from(std::span<uint8_t> buffer) const {
  for (;;) {
    sockaddr_storage from{};
    // Set anew on each try because recvfrom overwrites it with the real address length.
    socklen_t from_length = sizeof from;
    const ssize_t length = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(Error("tempo esgotado", ErrorKind::timed_out));
      }
      return std::unexpected(system_error("recvfrom", errno));
    }
    // Tells a shut-down socket from an empty datagram: both give length 0, but a datagram comes
    // with a source address.
    if (from_length == 0) return std::unexpected(Error("socket fechado", ErrorKind::closed));
    auto source = SocketAddress::from_native(from, from_length);
    if (!source) return std::unexpected(source.error());
    // A datagram larger than the buffer is cut to fit, and the length given is that of the part
    // kept.
    return Received{static_cast<size_t>(length), *source};
  }
}

Result<size_t> UdpSocket::recv_batch(std::span<Slot> slots, const SocketAddress& expected,
                                     Wait wait) const {
  std::array<iovec, BATCH_MAX> vectors;
  std::array<mmsghdr, BATCH_MAX> messages;
  std::array<sockaddr_in, BATCH_MAX> sources;
  // Slots beyond BATCH_MAX are left untouched; the caller learns from the returned count how many
  // were filled.
  const size_t count = std::min(slots.size(), BATCH_MAX);
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = slots[i].buffer.data();
    vectors[i].iov_len = slots[i].buffer.size();
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // MSG_WAITFORONE: block (up to SO_RCVTIMEO) for the first, then take only what is queued.
    const int result = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(count),
                                  MSG_WAITFORONE | (wait == Wait::no ? MSG_DONTWAIT : 0), nullptr);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // With Wait::no an empty queue ends here too, so the caller sees the same timed_out kind
        // as after a real wait.
        return std::unexpected(Error("tempo esgotado", ErrorKind::timed_out));
      }
      return std::unexpected(system_error("recvmmsg", errno));
    }
    size_t filled = 0;
    for (int i = 0; i < result; ++i) {
      // A shut-down socket returns an empty message without a source.
      if (messages[i].msg_hdr.msg_namelen == 0) {
        // Datagrams received before the shutdown are handed over first; the closed error then
        // comes from the next call.
        if (filled == 0) return std::unexpected(Error("socket fechado", ErrorKind::closed));
        break;
      }
      slots[filled].length = messages[i].msg_len;
      // Datagrams from other senders are still delivered and counted, only marked, so callers have
      // to check this flag before using a slot.
      slots[filled].from_expected =
          messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && same_ipv4(sources[i], expected);
      ++filled;
    }
    return filled;
  }
}

// Wakes a thread blocked in a receive but leaves the descriptor open until the destructor, so its
// number cannot be reused under that thread. The result is ignored because Linux answers ENOTCONN
// for an unconnected UDP socket and still wakes the receivers.
void UdpSocket::shutdown() const { (void)::shutdown(fd_, SHUT_RDWR); }

}  // namespace tovra::desk
