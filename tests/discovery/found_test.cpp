/*
 * Formats discovery records as one-line debug text and compares it with the exact string, so
 * spacing, field order and escapes all count. Each case fills a whole record, including an empty
 * id and port 0.
 */
#include "discovery/found.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(Found, DebugTextTable) {
  struct Case {
    const char* scenario;
    Found found;
    const char* text;
  };
  // The expected texts are raw strings, so \n there is a backslash and a letter, while the name
  // holds a real newline. An empty `os` prints as Some(""), not None.
  const Case cases[] = {
      {"computer with two addresses",
       {.id = "5f9c2a1b",
        .name = "Mesa",
        .addrs = {Ipv4{192, 168, 0, 2}, Ipv4{10, 0, 0, 1}},
        .port = 51234,
        .pairing = false,
        .os = "windows"},
       R"(Found { id: "5f9c2a1b", name: "Mesa", addrs: [192.168.0.2, 10.0.0.1], port: 51234, pairing: false, os: Some("windows") })"},
      {"phone without os or address",
       {.id = "", .name = "?", .addrs = {}, .port = 0, .pairing = true, .os = std::nullopt},
       R"(Found { id: "", name: "?", addrs: [], port: 0, pairing: true, os: None })"},
      {"escaped name",
       {.id = "a", .name = "Zé \"1\"\\\n\t", .addrs = {}, .port = 7, .pairing = false, .os = ""},
       R"(Found { id: "a", name: "Zé \"1\"\\\n\t", addrs: [], port: 7, pairing: false, os: Some("") })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(found_debug_text(c.found), c.text);
  }
}

}  // namespace
}  // namespace tovra
