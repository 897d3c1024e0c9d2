/*
 * Converts IPv4 addresses between the 32-bit socket form and four octets, and renders a found
 * device as one line of debug text.
 */
#include "found.h"

#include <cstring>

#include <fmt/format.h>

#include "kit/json_write.h"

namespace tovra {

Ipv4Addr Ipv4Addr::from_network_order(uint32_t address) {
  Ipv4Addr out;
  // The bytes are copied as they lie in memory, so octets[0] is the first byte in network order on
  // any host and no swap is needed.
  std::memcpy(out.octets.data(), &address, 4);
  return out;
}

uint32_t Ipv4Addr::network_order() const {
  uint32_t address;
  std::memcpy(&address, octets.data(), 4);
  return address;
}

std::string Ipv4Addr::text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string found_debug_text(const Found& found) {
  std::string out = "Found { id: ";
  json::write_debug_string(out, found.id);
  out += ", name: ";
  json::write_debug_string(out, found.name);
  out += ", addrs: [";
  for (size_t i = 0; i < found.addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += found.addrs[i].text();
  }
  out += fmt::format("], port: {}, pairing: {}, os: ", found.port, found.pairing);
  // An absent os prints None while an empty one prints Some(""), so the two can be told apart.
  if (found.os) {
    out += "Some(";
    json::write_debug_string(out, *found.os);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace tovra
