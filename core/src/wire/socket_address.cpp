/*
 * Converts socket addresses between text, octets and the native sockaddr form. Each factory fills
 * storage_ and sets length_ to the sockaddr size of its family. host_text puts IPv6 hosts in
 * brackets, the form that parse expects, so printed addresses can be parsed again. Hosts must be
 * numeric: names are not looked up.
 */
#include "wire/socket_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace tovra {

SocketAddress SocketAddress::ipv4(std::array<uint8_t, 4> octets, uint16_t port) {
  SocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage_);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // The octets are already in network order, so unlike the port they are copied as they are.
  std::memcpy(&in->sin_addr, octets.data(), octets.size());
  address.length_ = sizeof(sockaddr_in);
  return address;
}

SocketAddress SocketAddress::loopback(uint16_t port) { return ipv4({127, 0, 0, 1}, port); }

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  const Error invalid("endereço inválido: " + std::string(text));
  // The last colon is the one before the port; an IPv6 host has colons of its own inside its
  // brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // 65536 overflows uint16_t and sets error; 80x stops at the x, so end falls short. Port 0
  // passes.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::unexpected(invalid);
  }
  SocketAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string bare(host.substr(1, host.size() - 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
    if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1) return std::unexpected(invalid);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    address.length_ = sizeof(sockaddr_in6);
    return address;
  }
  // An IPv6 host without brackets ends up here and is refused by inet_pton.
  std::string bare(host);
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage_);
  if (inet_pton(AF_INET, bare.c_str(), &in->sin_addr) != 1) return std::unexpected(invalid);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  address.length_ = sizeof(sockaddr_in);
  return address;
}

Result<SocketAddress> SocketAddress::from_native(const sockaddr_storage& storage,
                                                 socklen_t length) {
  const bool known = (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) ||
                     (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6));
  if (!known) return fail("família de endereço desconhecida");
  SocketAddress address;
  address.storage_ = storage;
  // Taken from the family and not from the argument, so a caller passing the full sockaddr_storage
  // size still gets an address that can equal a parsed one.
  address.length_ = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return address;
}

uint16_t SocketAddress::port() const {
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string SocketAddress::host_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host,
              sizeof host);
    return host;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host,
            sizeof host);
  return fmt::format("[{}]", host);
}

std::string SocketAddress::to_string() const { return fmt::format("{}:{}", host_text(), port()); }

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Compares the printed form, so bytes that do not show in it, such as padding in storage_, make
  // no difference.
  return length_ == other.length_ && to_string() == other.to_string();
}

}  // namespace tovra
