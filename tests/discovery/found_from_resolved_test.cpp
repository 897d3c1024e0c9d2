// How a resolved instance becomes a discovery record, and which ones are dropped.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/found.h"
#include "discovery/mdns_record.h"

namespace tovra {
namespace {

// Contains letters, so that the upper-case variant in the table really is a different id.
const std::string kOwnId = "0123456789abcdef";
const Ipv4 kAddr{10, 77, 0, 12};
const Ipv4 kOther{192, 168, 1, 7};

// One resolved instance and what should become of it. `txt` holds raw "key=value" entries in the
// order received, since the order decides between duplicates.
struct Case {
  const char* scenario;
  std::vector<std::string> txt;
  std::vector<Ipv4> addrs;
  // Without a value no record is treated as the device's own, so even a matching id is kept.
  std::optional<std::string> own_id;
  // Empty means that the instance is dropped.
  std::optional<Found> expected;
};

// Builds the expected record. The port is fixed at 4002 and must equal the one given to each
// resolved instance in the loop below.
Found record(std::string id, std::string name, std::vector<Ipv4> addrs, bool pairing,
             std::optional<std::string> os) {
  return Found{std::move(id), std::move(name), std::move(addrs), 4002, pairing, std::move(os)};
}

TEST(FoundFromResolved, Table) {
  // C3 opens a two-byte sequence, but 28 is no continuation byte.
  const std::string not_utf8 = "\xC3\x28";
  // C0 AF spells "/" in two bytes where one is enough, which UTF-8 forbids.
  const std::string overlong = "\xC0\xAF";
  // ED A0 80 would decode to U+D800, half of a surrogate pair and no character of its own.
  const std::string surrogate = "\xED\xA0\x80";
  // An absent property and one without a value differ: no `name` gives "?", a bare "name" gives an
  // empty string, and `os` is likewise unset or empty. Text that is not UTF-8 counts as empty.
  // Only an absent `id` drops the record, while an empty one is kept. An entry splits at its first
  // "=", so "name=a=b" gives "a=b", and only the exact value "1" means pairing.
  const Case cases[] = {
      {"complete record",
       {"id=peer", "name=Sala", "pair=0", "os=linux"},
       {kAddr},
       kOwnId,
       record("peer", "Sala", {kAddr}, false, "linux")},
      {"pairing mode",
       {"id=peer", "name=Sala", "pair=1", "os=linux"},
       {kAddr},
       kOwnId,
       record("peer", "Sala", {kAddr}, true, "linux")},
      {"pair true is not pairing",
       {"id=peer", "name=n", "pair=true"},
       {kAddr},
       kOwnId,
       record("peer", "n", {kAddr}, false, std::nullopt)},
      {"pair 01 is not pairing",
       {"id=peer", "name=n", "pair=01"},
       {kAddr},
       kOwnId,
       record("peer", "n", {kAddr}, false, std::nullopt)},
      {"pair without value is not pairing",
       {"id=peer", "name=n", "pair"},
       {kAddr},
       kOwnId,
       record("peer", "n", {kAddr}, false, std::nullopt)},
      {"missing name reads ?",
       {"id=peer", "pair=0", "os=android"},
       {kAddr},
       kOwnId,
       record("peer", "?", {kAddr}, false, "android")},
      {"name without value is empty",
       {"id=peer", "name", "os"},
       {kAddr},
       kOwnId,
       record("peer", "", {kAddr}, false, "")},
      {"name that is not UTF-8 is empty",
       {"id=peer", "name=" + not_utf8, "os=" + overlong},
       {kAddr},
       kOwnId,
       record("peer", "", {kAddr}, false, "")},
      {"surrogate in UTF-8 is refused",
       {"id=peer", "name=" + surrogate},
       {kAddr},
       kOwnId,
       record("peer", "", {kAddr}, false, std::nullopt)},
      {"UTF-8 name kept whole",
       {"id=peer", "name=Cozinha ☕ ção"},
       {kAddr},
       kOwnId,
       record("peer", "Cozinha ☕ ção", {kAddr}, false, std::nullopt)},
      {"id without value is an empty id",
       {"id", "name=x"},
       {kAddr},
       kOwnId,
       record("", "x", {kAddr}, false, std::nullopt)},
      {"id that is not UTF-8 is an empty id",
       {"id=" + not_utf8},
       {kAddr},
       kOwnId,
       record("", "?", {kAddr}, false, std::nullopt)},
      {"no id property: dropped", {"name=Sala", "pair=1"}, {kAddr}, kOwnId, std::nullopt},
      {"own record: dropped", {"id=" + kOwnId, "name=eu"}, {kAddr}, kOwnId, std::nullopt},
      {"own id not given: kept",
       {"id=" + kOwnId, "name=eu"},
       {kAddr},
       std::nullopt,
       record(kOwnId, "eu", {kAddr}, false, std::nullopt)},
      {"id only differing in case is another device",
       {"id=0123456789ABCDEF"},
       {kAddr},
       kOwnId,
       record("0123456789ABCDEF", "?", {kAddr}, false, std::nullopt)},
      {"no IPv4 address: dropped", {"id=peer", "name=Sala"}, {}, kOwnId, std::nullopt},
      {"several addresses, repeats once",
       {"id=peer"},
       {kAddr, kOther, kAddr},
       kOwnId,
       record("peer", "?", {kAddr, kOther}, false, std::nullopt)},
      {"keys match in any case, first one counts",
       {"ID=peer", "Name=um", "name=dois", "PAIR=1"},
       {kAddr},
       kOwnId,
       record("peer", "um", {kAddr}, true, std::nullopt)},
      {"entry with an empty key is ignored",
       {"=x", "id=peer", "=name=y"},
       {kAddr},
       kOwnId,
       record("peer", "?", {kAddr}, false, std::nullopt)},
      {"value keeps its = signs",
       {"id=peer", "name=a=b"},
       {kAddr},
       kOwnId,
       record("peer", "a=b", {kAddr}, false, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The instance and host names are fillers: neither appears in any expected record, because the
    // name comes from the TXT entries alone.
    ResolvedInstance resolved{"inst", "host.local", c.txt, c.addrs, 4002};
    // Compares whole records, so the order of addresses counts too: a repeated address keeps its
    // first place, as in {kAddr, kOther, kAddr} becoming {kAddr, kOther}.
    EXPECT_EQ(found_from_resolved(resolved, c.own_id), c.expected);
  }
}

TEST(FoundDebugText, QuotesAndOrder) {
  // The quote, backslash and newline each need escaping, so that the text stays on one line and
  // the ends of the strings remain clear.
  Found found{"ab\"c", "n\\a\nme", {{10, 77, 0, 11}, {10, 0, 0, 2}}, 4001, true, "linux"};
  EXPECT_EQ(found_debug_text(found),
            "Found { id: \"ab\\\"c\", name: \"n\\\\a\\nme\", addrs: [10.77.0.11, 10.0.0.2], "
            "port: 4001, pairing: true, os: Some(\"linux\") }");
  // The same record is used again with `os` and the addresses emptied, which shows that these
  // print as None and [] instead of being left out.
  found.os.reset();
  found.addrs.clear();
  EXPECT_EQ(found_debug_text(found),
            "Found { id: \"ab\\\"c\", name: \"n\\\\a\\nme\", addrs: [], port: 4001, pairing: "
            "true, os: None }");
}

}  // namespace
}  // namespace tovra
