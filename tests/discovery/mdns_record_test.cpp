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

// Both names use the first eight characters of the id, so "0a1b2c3d4e5f" becomes "0a1b2c3d", and
// shorter ids stay as they are. The accented row has nine two-byte characters: keeping eight of
// them keeps 16 bytes, while a cut at eight bytes would keep only four characters.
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

// The comparison of whole vectors fixes the order of the entries as well as their text. An empty
// name still gives a "name=" entry, and the port, 4001 here, appears in none of them.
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
  // "name=" takes 5 bytes, which leaves 250 for the value. The "a" and 124 whole characters fill
  // 249 of them, and another "ç" would need two more, so the entry ends one byte short of the
  // limit.
  EXPECT_EQ(txt[1].size(), kMaxTxtEntry - 1);
  EXPECT_TRUE(is_utf8(txt[1]));
  // What a peer reads back is the start of the name.
  ResolvedInstance resolved{"i", "h", txt, {{10, 0, 0, 1}}, 1};
  auto found = found_from_resolved(resolved, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(name.substr(0, found->name.size()), found->name);
}

// take() gets a callback that tells whether the name is a paired device's. The common slots are
// handed out without calling it, and only when they run out does its answer decide between a
// reserved slot and none.
TEST(ResolverSlots, AFloodOfOtherNamesLeavesRoomForPairedDevices) {
  ResolverSlots slots;
  int asked = 0;
  auto other = [&] {
    ++asked;
    return false;
  };
  auto paired = [] { return true; };
  for (std::size_t i = 0; i < kMaxResolversPerBrowse; ++i) {
    ASSERT_EQ(slots.take(other), ResolverSlots::Kind::common);
  }
  EXPECT_EQ(asked, 0) << "asked only once the common slots are full";
  EXPECT_EQ(slots.take(other), ResolverSlots::Kind::none);
  EXPECT_EQ(slots.take(paired), ResolverSlots::Kind::reserved);
  // Starts at 1 because the check above already took the first reserved slot.
  for (std::size_t i = 1; i < kMaxReservedResolvers; ++i) slots.take(paired);
  EXPECT_EQ(slots.take(paired), ResolverSlots::Kind::none) << "bounded as well";
  slots.give_back(ResolverSlots::Kind::reserved);
  // The two pools are counted apart: the slot just given back serves a paired device, and an
  // unknown name still gets nothing until a common slot returns.
  EXPECT_EQ(slots.take(other), ResolverSlots::Kind::none) << "a reserved slot is not common";
  EXPECT_EQ(slots.take(paired), ResolverSlots::Kind::reserved);
  slots.give_back(ResolverSlots::Kind::common);
  EXPECT_EQ(slots.take(other), ResolverSlots::Kind::common);
}

// The id is cut to "01234567" before the comparison. A " #2" after the full name still counts as
// the same device, but "-runs" does not, so a plain prefix test would be too loose.
TEST(InstanceNames, RunInstanceOfADeviceWithTheEnginesAlternatives) {
  const std::string id = "0123456789abcdef";
  struct Case {
    const char* instance;
    bool of_device;
  };
  const Case cases[] = {
      {"01234567-run", true},   {"01234567-run #2", true}, {"01234567-pair", false},
      {"01234567-runs", false}, {"01234568-run", false},   {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_run_instance_of(c.instance, id), c.of_device) << c.instance;
}

// Builds a resolution with a single address and the fixed port 4001. Passing "1" as `pair` makes
// it a device in pairing mode.
ResolvedInstance resolution(std::string id, Ipv4 addr, std::string pair = "0") {
  return ResolvedInstance{
      "inst", "host.local", {"id=" + id, "name=n", "pair=" + pair}, {addr}, 4001};
}

// Runs the loop over `events` on its own thread and collects what it sends, once the event stream
// has ended.
std::vector<Found> run_loop(std::vector<ResolvedInstance> events, std::optional<std::string> own) {
  auto [event_tx, event_rx] = mpsc::channel<ResolvedInstance>();
  auto [found_tx, found_rx] = mpsc::channel<Found>();
  // `found_tx` has to move into the thread: a sender kept here would leave the receive loop below
  // waiting after the browse loop has ended.
  std::thread loop(mdns_browse_loop, std::move(event_rx), std::move(own), std::move(found_tx));
  for (auto& event : events) EXPECT_TRUE(event_tx.send(std::move(event)));
  { auto ended = std::move(event_tx); }
  // The event sender was destroyed in the block above, which is what ends the browse loop. Without
  // that, both the receive loop and the join would wait forever.
  std::vector<Found> out;
  while (auto found = found_rx.recv()) out.push_back(std::move(*found));
  loop.join();
  return out;
}

// Six events go in and three records come out. The device's own id, the record without an id and
// the one without an address are dropped, while "peer" is delivered twice because a second
// resolution is not merged into the first.
TEST(BrowseLoop, DeliversOthersAsResolvedAndEndsWithTheEvents) {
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
  // Each record holds its own resolution's addresses and port only: an earlier record's address
  // never travels with a later record's port.
  EXPECT_EQ(out[1].addrs, std::vector<Ipv4>{forged});
  EXPECT_EQ(out[2].id, "other");
  EXPECT_EQ(out[2].addrs, std::vector<Ipv4>{forged});
}

TEST(BrowseLoop, GoesOnWhenTheReceiverIsGone) {
  auto [event_tx, event_rx] = mpsc::channel<ResolvedInstance>();
  auto [found_tx, found_rx] = mpsc::channel<Found>();
  { auto gone = std::move(found_rx); }
  std::thread loop(mdns_browse_loop, std::move(event_rx), std::nullopt, std::move(found_tx));
  // Nobody can receive what the loop finds, yet each event must still be accepted. A loop that
  // stopped at its first failed delivery would drop the event receiver and could make a later send
  // fail.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(event_tx.send(resolution("peer", {10, 0, 0, 1})));
  { auto ended = std::move(event_tx); }
  // The loop drained every event and ended: join returns.
  loop.join();
}

}  // namespace
}  // namespace tovra
