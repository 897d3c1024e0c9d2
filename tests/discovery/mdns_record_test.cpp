// What this device announces, the address-keeping rule, and the browse loop over a channel of
// resolutions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "discovery/mdns_record.h"
#include "kit/mpsc.h"

namespace tovra {
namespace {

TEST(Announcement, NamesFromTheShortId) {
  struct Case {
    const char* scenario;
    std::string id;
    AnnounceMode mode;
    std::string instance;
    std::string host;
  };
  const Case cases[] = {
      {"daemon", "0a1b2c3d4e5f", AnnounceMode::run, "0a1b2c3d-run", "tovra-0a1b2c3d"},
      {"pairing", "0a1b2c3d4e5f", AnnounceMode::pair, "0a1b2c3d-pair", "tovra-0a1b2c3d"},
      {"short id kept whole", "abc", AnnounceMode::run, "abc-run", "tovra-abc"},
      {"exactly eight", "12345678", AnnounceMode::run, "12345678-run", "tovra-12345678"},
      {"characters, not bytes", "çãõéíóúàü", AnnounceMode::run, "çãõéíóúà-run", "tovra-çãõéíóúà"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(instance_name(c.id, c.mode), c.instance);
    EXPECT_EQ(host_label(c.id), c.host);
  }
}

TEST(Announcement, TxtInOrder) {
  Announcement run{"ffee", "Escritório", 4001, AnnounceMode::run};
  EXPECT_EQ(announcement_txt(run),
            (std::vector<std::string>{"id=ffee", "name=Escritório", "pair=0", "os=linux"}));
  Announcement pair{"ffee", "", 4001, AnnounceMode::pair};
  EXPECT_EQ(announcement_txt(pair),
            (std::vector<std::string>{"id=ffee", "name=", "pair=1", "os=linux"}));
}

TEST(Announcement, LongNameCutAtACharacterBoundary) {
  // 'a' then 200 two-byte characters: the cut at 250 bytes would fall inside one.
  std::string name = "a";
  for (int i = 0; i < 200; ++i) name += "ç";
  auto txt = announcement_txt({"id", name, 1, AnnounceMode::run});
  ASSERT_LE(txt[1].size(), kMaxTxtEntry);
  EXPECT_EQ(txt[1].size(), kMaxTxtEntry - 1);
  EXPECT_TRUE(is_utf8(txt[1]));
  // What a peer reads back is the start of the name.
  ResolvedInstance resolved{"i", "h", txt, {{10, 0, 0, 1}}, 1};
  auto found = found_from_resolved(resolved, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(name.substr(0, found->name.size()), found->name);
}

Found at(std::vector<Ipv4> addrs, std::uint16_t port = 4001, bool pairing = false) {
  return Found{"dev", "nome", std::move(addrs), port, pairing, "linux"};
}

TEST(MergeFound, KeepsEarlierAddressesNewestFirst) {
  const Ipv4 real{10, 0, 0, 2};
  const Ipv4 forged{10, 0, 0, 66};
  const Ipv4 other{10, 0, 0, 3};
  struct Case {
    const char* scenario;
    Found earlier;
    Found newer;
    std::vector<Ipv4> addrs;
  };
  const Case cases[] = {
      {"forged address does not hide the real one", at({real}), at({forged}), {forged, real}},
      {"same address is not repeated", at({real, other}), at({other}), {other, real}},
      {"nothing new", at({real}), at({real}), {real}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Found merged = merge_found(c.earlier, c.newer);
    EXPECT_EQ(merged.addrs, c.addrs);
  }
  // Everything but the addresses comes from the newer record.
  Found merged = merge_found(at({real}, 4001, false), Found{"dev", "novo", {forged}, 9, true, {}});
  EXPECT_EQ(merged, (Found{"dev", "novo", {forged, real}, 9, true, {}}));
}

TEST(MergeFound, BoundedSoAFloodCannotGrowIt) {
  Found earlier = at({});
  for (std::uint8_t i = 0; i < 40; ++i) earlier.addrs.push_back({10, 1, 0, i});
  Found merged = merge_found(earlier, at({{10, 2, 0, 1}}));
  ASSERT_EQ(merged.addrs.size(), kMaxKeptAddrs);
  EXPECT_EQ(merged.addrs.front(), (Ipv4{10, 2, 0, 1}));
  EXPECT_EQ(merged.addrs[1], (Ipv4{10, 1, 0, 0}));
}

ResolvedInstance resolution(std::string id, Ipv4 addr, std::string pair = "0") {
  return ResolvedInstance{
      "inst", "host.local", {"id=" + id, "name=n", "pair=" + pair}, {addr}, 4001};
}

// Runs the loop over `events` on its own thread and collects what it sends, once the event stream
// has ended.
std::vector<Found> run_loop(std::vector<ResolvedInstance> events, std::optional<std::string> own) {
  auto [event_tx, event_rx] = mpsc::channel<ResolvedInstance>();
  auto [found_tx, found_rx] = mpsc::channel<Found>();
  std::thread loop(mdns_browse_loop, std::move(event_rx), std::move(own), std::move(found_tx));
  for (auto& event : events) EXPECT_TRUE(event_tx.send(std::move(event)));
  { auto ended = std::move(event_tx); }
  std::vector<Found> out;
  while (auto found = found_rx.recv()) out.push_back(std::move(*found));
  loop.join();
  return out;
}

TEST(BrowseLoop, DeliversOthersMergedAndEndsWithTheEvents) {
  const Ipv4 real{10, 77, 0, 12};
  const Ipv4 forged{10, 77, 0, 13};
  auto out = run_loop(
      {
          resolution("own", {127, 0, 0, 1}),
          resolution("peer", real),
          ResolvedInstance{"x", "h", {"name=sem id"}, {real}, 1},
          ResolvedInstance{"y", "h", {"id=v6only"}, {}, 1},
          resolution("peer", forged, "1"),
          resolution("other", forged),
      },
      "own");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].addrs, std::vector<Ipv4>{real});
  EXPECT_EQ(out[1].id, "peer");
  EXPECT_TRUE(out[1].pairing);
  EXPECT_EQ(out[1].addrs, (std::vector<Ipv4>{forged, real}));
  // Addresses are kept per id, never across devices.
  EXPECT_EQ(out[2].id, "other");
  EXPECT_EQ(out[2].addrs, std::vector<Ipv4>{forged});
}

TEST(BrowseLoop, GoesOnWhenTheReceiverIsGone) {
  auto [event_tx, event_rx] = mpsc::channel<ResolvedInstance>();
  auto [found_tx, found_rx] = mpsc::channel<Found>();
  { auto gone = std::move(found_rx); }
  std::thread loop(mdns_browse_loop, std::move(event_rx), std::nullopt, std::move(found_tx));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(event_tx.send(resolution("peer", {10, 0, 0, 1})));
  { auto ended = std::move(event_tx); }
  // The loop drained every event and ended: join returns.
  loop.join();
}

}  // namespace
}  // namespace tovra
