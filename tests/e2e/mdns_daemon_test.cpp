// The mDNS daemon's life cycle on a real engine. It multicasts, so it runs only inside a simulated
// computer of tests/harness (see mdns_daemon.sh), never on the machine's own network.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "discovery/mdns.h"

namespace tovra {
namespace {

const std::string kId = "d0d0d0d0e1e1e1e1f2f2f2f2a3a3a3a3b4b4b4b4c5c5c5c5d6d6d6d6e7e7e7e7";

TEST(MdnsDaemon, RefusesASecondAnnouncementAndCallsAfterStop) {
  auto daemon = MdnsDaemon::create(host_label(kId));
  ASSERT_TRUE(daemon) << daemon.error().chain();
  ASSERT_TRUE((*daemon)->announce({kId, "um", 4001, AnnounceMode::run}));
  EXPECT_EQ((*daemon)->instance(), "d0d0d0d0-run");
  auto second = (*daemon)->announce({kId, "dois", 4002, AnnounceMode::pair});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "serviço mDNS já anunciado");

  auto found = (*daemon)->browse(kId);
  ASSERT_TRUE(found);
  (*daemon)->stop();
  (*daemon)->stop();
  // Stopping ends the browse: its receiver disconnects.
  EXPECT_EQ(found->recv(), std::nullopt);
  auto late = (*daemon)->browse(std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "serviço mDNS parado");
  EXPECT_FALSE((*daemon)->announce({kId, "um", 4001, AnnounceMode::run}));
}

TEST(MdnsDaemon, RefusesNamesTheEngineCannotPublish) {
  auto bad_host = MdnsDaemon::create("tovra-a.b");
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().message(), "nome de máquina inválido para mDNS: tovra-a.b");

  auto bad_interval = MdnsDaemon::create("tovra-x", MdnsOptions{std::chrono::milliseconds(0)});
  EXPECT_FALSE(bad_interval);

  auto advertised = mdns_advertise("ab.cdefgh", "nome", 4001, AnnounceMode::run);
  ASSERT_FALSE(advertised);
  EXPECT_EQ(advertised.error().message(), "nome de máquina inválido para mDNS: tovra-ab.cdefg");
}

// The daemon and a pairing run announce the same device from two engines of one process; a plain
// discovery in the same process sees both instances as one device, and the pairing run's
// withdrawal leaves the daemon's announcement working.
TEST(MdnsDaemon, TwoEnginesInOneProcess) {
  auto run = mdns_advertise(kId, "Sala", 4001, AnnounceMode::run);
  ASSERT_TRUE(run) << run.error().chain();
  auto pair = mdns_advertise(kId, "Sala", 4002, AnnounceMode::pair);
  ASSERT_TRUE(pair) << pair.error().chain();
  EXPECT_EQ(pair->instance, "d0d0d0d0-pair");
  auto discovery = start_discovery();
  ASSERT_TRUE(discovery) << discovery.error().chain();

  std::map<std::uint16_t, Found> by_port;
  while (by_port.size() < 2) {
    // A bound for a broken engine only; records come within a few seconds.
    auto found = discovery->found.recv_timeout(std::chrono::seconds(30));
    ASSERT_TRUE(found) << "nenhum registo";
    EXPECT_EQ(found->id, kId);
    by_port[found->port] = *found;
  }
  EXPECT_FALSE(by_port[4001].pairing);
  EXPECT_TRUE(by_port[4002].pairing);

  // Each browse of an announcing engine leaves out the device's own records.
  EXPECT_EQ(run->found.try_recv(), std::nullopt);
  EXPECT_EQ(pair->found.try_recv(), std::nullopt);

  pair->daemon->stop();
  EXPECT_EQ(pair->found.recv(), std::nullopt);
  EXPECT_EQ(run->daemon->instance(), "d0d0d0d0-run");
}

}  // namespace
}  // namespace tovra
