#include "found.h"

#include <cstring>

#include <fmt/format.h>

namespace tovra {

namespace {

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

Ipv4Addr Ipv4Addr::from_network_order(uint32_t address) {
  Ipv4Addr out;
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
  append_debug_string(out, found.id);
  out += ", name: ";
  append_debug_string(out, found.name);
  out += ", addrs: [";
  for (size_t i = 0; i < found.addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += found.addrs[i].text();
  }
  out += fmt::format("], port: {}, pairing: {}, os: ", found.port, found.pairing);
  if (found.os) {
    out += "Some(";
    append_debug_string(out, *found.os);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace tovra
