// The discovery record of one device seen by mDNS, and its debug text. A plain value: copy it
// freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// An IPv4 address as its four octets in network order: 10.77.0.11 is {10, 77, 0, 11}.
using Ipv4 = std::array<std::uint8_t, 4>;

struct Found {
  std::string id;
  // "?" when the announcement carries no name.
  std::string name;
  // A connection tries them in this order.
  std::vector<Ipv4> addrs;
  std::uint16_t port = 0;
  bool pairing = false;
  std::optional<std::string> os;

  bool operator==(const Found&) const = default;
};

// Dotted decimal: "10.77.0.11".
std::string ipv4_text(const Ipv4& addr);

// `Found { id: "…", name: "…", addrs: [10.77.0.11], port: 4001, pairing: false, os: Some("linux")
// }`: texts quoted with quotation marks, backslashes and control characters escaped.
std::string found_debug_text(const Found& found);

}  // namespace tovra
