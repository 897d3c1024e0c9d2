// An IPv4 or IPv6 address with a port, in the form the socket calls take. A value: safe to copy and
// to hand between threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

class SocketAddress {
 public:
  static SocketAddress ipv4(std::array<uint8_t, 4> octets, uint16_t port);
  // 127.0.0.1 with the given port.
  static SocketAddress loopback(uint16_t port);
  // "192.168.0.7:5000" or "[fe80::1]:5000".
  [[nodiscard]] static Result<SocketAddress> parse(std::string_view text);
  // Copies what a socket call filled in; families other than IPv4 and IPv6 fail.
  [[nodiscard]] static Result<SocketAddress> from_native(const sockaddr_storage& storage,
                                                         socklen_t length);

  int family() const { return storage_.ss_family; }
  bool is_ipv4() const { return family() == AF_INET; }
  uint16_t port() const;
  // The same forms that parse reads.
  std::string to_string() const;
  // The address without its port: "192.168.0.7", "[fe80::1]".
  std::string host_text() const;

  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_length() const { return length_; }

  bool operator==(const SocketAddress& other) const;

 private:
  SocketAddress() = default;

  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace tovra
