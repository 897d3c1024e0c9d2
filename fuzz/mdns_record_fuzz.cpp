// Feeds arbitrary TXT records (length-prefixed strings, as on the wire) and addresses through the
// discovery record's reading rules. Every text it keeps must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/mdns_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovra::ResolvedInstance resolved;
  std::size_t i = 0;
  // First byte: how many addresses follow, four bytes each.
  std::size_t addr_count = size > 0 ? data[i++] % 40 : 0;
  for (std::size_t k = 0; k < addr_count && i + 4 <= size; ++k, i += 4) {
    resolved.addrs.push_back({data[i], data[i + 1], data[i + 2], data[i + 3]});
  }
  while (i < size) {
    std::size_t length = data[i++];
    length = std::min(length, size - i);
    resolved.txt.emplace_back(reinterpret_cast<const char*>(data + i), length);
    i += length;
  }
  resolved.port = static_cast<std::uint16_t>(size);

  auto found = tovra::found_from_resolved(resolved, std::string("own"));
  if (!found) return 0;
  if (found->addrs.empty() || found->id == "own") std::abort();
  if (!tovra::is_utf8(found->id) || !tovra::is_utf8(found->name)) std::abort();
  if (found->os && !tovra::is_utf8(*found->os)) std::abort();
  return 0;
}
