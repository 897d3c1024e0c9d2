/*
 * Renders a discovery record as one line of debug text, passing strings through the JSON writer's
 * escaping and addresses through the dotted-decimal formatter.
 */
#include "discovery/found.h"

#include <fmt/core.h>

#include "kit/json_write.h"

namespace tovra {

namespace {

std::string quoted(const std::string& text) {
  std::string out;
  json::write_debug_string(out, text);
  return out;
}

}  // namespace

std::string ipv4_text(const Ipv4& addr) {
  return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
}

std::string found_debug_text(const Found& found) {
  std::string addrs;
  for (const Ipv4& addr : found.addrs) {
    // Empty just before the first address, so two addresses get one comma and none prints as [].
    if (!addrs.empty()) addrs += ", ";
    addrs += ipv4_text(addr);
  }
  return fmt::format("Found {{ id: {}, name: {}, addrs: [{}], port: {}, pairing: {}, os: {} }}",
                     quoted(found.id), quoted(found.name), addrs, found.port, found.pairing,
                     found.os ? fmt::format("Some({})", quoted(*found.os)) : std::string("None"));
}

}  // namespace tovra
