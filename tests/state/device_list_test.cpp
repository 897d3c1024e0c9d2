/*
 * Checks how paired devices become the rows shown to the user, and how a device is judged to be a
 * computer or a phone. device_list works on a DeviceListInputs value that the test fills by hand,
 * while peer_kind and named_computers are given ids and look up peers saved earlier with
 * remember_peer. In both paths the system of a live session arrives through a callback.
 */
#include "state/device_list.h"

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace tovra {
namespace {

using test::ScopedEnv;
using test::ScratchDir;

const std::string kId = "5f9c2a1be0d34c7788aa0e21d4b6f3c9017e5a2b8c4d6f1e0a9b8c7d6e5f4a3b";

// dir_ must be declared before home_, which is built from its path and, being destroyed first,
// restores the variable while the folder still exists. TOVRA_HOME keeps the peers saved by a test
// inside the scratch folder.
class DeviceList : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ScopedEnv home_{"TOVRA_HOME", dir_.path().string()};
};

TEST_F(DeviceList, KindAndOsTable) {
  struct Case {
    const char* scenario;
    std::optional<std::string> session_os, stored_os;
    bool discovered;
    std::optional<std::string> announced_os;
    bool sent_monitors;
    PeerKind kind;
    std::optional<std::string> os;
  };
  // Monitors settle the matter first: they make even an "android" session a computer. Otherwise
  // the first system present decides, in the order session, stored, announced, so stored "linux"
  // beats announced "ios". The text is compared exactly, which leaves "Windows" unknown though it
  // is still shown. With no system at all, a discovered device counts as a phone and an
  // undiscovered one as unknown.
  const Case cases[] = {
      {"connected computer with monitors, no os anywhere",
       {},
       {},
       false,
       {},
       true,
       PeerKind::computer,
       {}},
      {"discovered without any os", {}, {}, true, {}, false, PeerKind::phone, {}},
      {"not discovered, not connected", {}, {}, false, {}, false, PeerKind::unknown, {}},
      {"stored os differs in case only",
       {},
       "Windows",
       false,
       {},
       false,
       PeerKind::unknown,
       "Windows"},
      {"session os wins over stored",
       "android",
       "windows",
       false,
       {},
       false,
       PeerKind::phone,
       "android"},
      {"stored os wins over announced",
       {},
       "linux",
       true,
       "ios",
       false,
       PeerKind::computer,
       "linux"},
      {"announced os when nothing else", {}, {}, true, "ios", false, PeerKind::phone, "ios"},
      {"monitors beat a phone os", "android", {}, false, {}, true, PeerKind::computer, "android"},
      {"other text", "haiku", {}, false, {}, false, PeerKind::unknown, "haiku"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    DeviceListInputs inputs;
    inputs.peers = {{.id = kId, .name = "Mesa", .os = c.stored_os}};
    if (c.discovered) {
      inputs.discovered[kId] = Found{.id = kId,
                                     .name = "Mesa",
                                     .addrs = {},
                                     .port = 1,
                                     .pairing = false,
                                     .os = c.announced_os};
    }
    if (c.sent_monitors) inputs.screens[kId] = {Rect{0, 0, 1920, 1080}};
    // The callback refers to the current row of the table, so it may be used only within this pass
    // of the loop.
    inputs.session_os = [&](const std::string&) { return c.session_os; };
    auto rows = device_list(inputs);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, c.kind) << peer_kind_name(rows[0].kind);
    EXPECT_EQ(rows[0].os, c.os);
    // A session's system or its monitors do not make a row connected; that comes from
    // inputs.connected, which stays empty here.
    EXPECT_FALSE(rows[0].connected);
    EXPECT_FALSE(rows[0].mirroring);
  }
}

TEST_F(DeviceList, RowsFollowPeersOrderAndCopyLiveState) {
  const std::string other = std::string(64, 'b');
  DeviceListInputs inputs;
  // "B" comes first although both its name and its id sort after the other's, so a list sorted by
  // either would fail the checks below.
  inputs.peers = {{.id = other, .name = "B", .os = {}}, {.id = kId, .name = "A", .os = "linux"}};
  // The second id has no entry in peers. It must not add a row, which is why two rows are
  // expected.
  inputs.connected = {kId, "nao-pareado"};
  inputs.screens[kId] = {Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}};
  inputs.placement[kId] = Placement{.edge = Edge::right, .offset = 0.5, .x = {}, .y = {}, .at = 7};
  inputs.monitor_numbers = [&](const std::string& id) {
    return id == kId ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{};
  };
  auto rows = device_list(inputs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, other);
  EXPECT_FALSE(rows[0].connected);
  EXPECT_TRUE(rows[0].monitors.empty());
  EXPECT_FALSE(rows[0].placement);
  EXPECT_EQ(rows[1].name, "A");
  EXPECT_TRUE(rows[1].connected);
  EXPECT_EQ(rows[1].monitors.size(), 2u);
  EXPECT_EQ(rows[1].monitor_numbers, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(rows[1].placement->at, 7u);
  EXPECT_TRUE(device_list({}).empty());

  std::string written;
  ASSERT_TRUE(json::write_value(written, rows[1]));
  // Absent values are written in two ways. The placement has no x or y and leaves those keys out,
  // while a row without a system or a placement writes null for them, as the second row shows.
  EXPECT_EQ(written, "{\"id\":\"" + kId +
                         "\",\"name\":\"A\",\"connected\":true,\"kind\":\"computer\","
                         "\"os\":\"linux\",\"monitors\":[{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080},"
                         "{\"x\":1920,\"y\":0,\"w\":1280,\"h\":1024}],\"monitor_numbers\":[1,2],"
                         "\"placement\":{\"edge\":\"right\",\"offset\":0.5,\"at\":7},"
                         "\"mirroring\":false}");
  written.clear();
  ASSERT_TRUE(json::write_value(written, rows[0]));
  EXPECT_NE(written.find("\"kind\":\"unknown\",\"os\":null,\"monitors\":[],"), std::string::npos);
  EXPECT_NE(written.find("\"placement\":null,"), std::string::npos);
}

TEST_F(DeviceList, PeerKindAndNamedComputers) {
  ASSERT_TRUE(remember_peer({.id = kId, .name = "Mesa", .os = "macos"}));
  ASSERT_TRUE(remember_peer({.id = "phone", .name = "Tel", .os = "ios"}));
  // The first id has a session but was never remembered, and kId was remembered but has no
  // session, so each source of the system is tried without the other.
  std::map<std::string, std::string> sessions{{"unpaired-windows", "windows"}, {"phone", "ios"}};
  SessionOsLookup session_os = [&](const std::string& id) -> std::optional<std::string> {
    auto found = sessions.find(id);
    if (found == sessions.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(peer_kind(kId, session_os), PeerKind::computer);
  EXPECT_EQ(peer_kind("phone", session_os), PeerKind::phone);
  EXPECT_EQ(peer_kind("nobody", session_os), PeerKind::unknown);
  // The result keeps the order of the ids given. The phone and the unknown id drop out, and a
  // computer without a saved name appears under its id.
  auto named = named_computers({"unpaired-windows", "phone", kId, "nobody"}, session_os);
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"unpaired-windows", "unpaired-windows"}, {kId, "Mesa"}}));
}

}  // namespace
}  // namespace tovra
