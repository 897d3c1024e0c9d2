// A device seen on the local network by mDNS: what its announcement said. A plain value, copied
// whole wherever it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};

  // From an address in network byte order, as in sockaddr_in::sin_addr.s_addr.
  static Ipv4Addr from_network_order(uint32_t address);
  uint32_t network_order() const;
  // Dotted decimal: "192.168.0.2".
  std::string text() const;

  auto operator<=>(const Ipv4Addr&) const = default;
};

struct Found {
  std::string id;               // TXT "id"
  std::string name;             // TXT "name"; "?" when the announcement has none
  std::vector<Ipv4Addr> addrs;  // tried in this order
  uint16_t port = 0;
  bool pairing = false;           // TXT "pair" equal to "1"
  std::optional<std::string> os;  // TXT "os"

  bool operator==(const Found&) const = default;
};

// The discovery thread's debug text:
// Found { id: "…", name: "…", addrs: [10.0.0.2], port: 7000, pairing: false, os: Some("linux") }
std::string found_debug_text(const Found& found);

}  // namespace tovra
