#include "audio/connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/channel_peer.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

TEST(AudioCallbackHandOver, NeverWaitsOnTheListener) {
  AudioCallbackTable table;
  auto pair = test::make_channel_pair();
  auto first = pair.initiator;
  auto second = pair.responder;

  EXPECT_EQ(table.hand_over("pc", first).error().message(), "ligação de volta que ninguém pediu");

  auto slot = table.expect("pc");
  ASSERT_TRUE(table.hand_over("pc", first));
  // The listener has not taken the first one yet: the second is late, and the call returns.
  EXPECT_EQ(table.hand_over("pc", second).error().message(), "ligação de volta chegou tarde");
  auto taken = slot->wait(0ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);

  // A listener that gave up makes every later call-back late, never a wait.
  slot->close();
  EXPECT_EQ(table.hand_over("pc", second).error().message(), "ligação de volta chegou tarde");
  table.forget("pc", slot);
  EXPECT_EQ(table.hand_over("pc", second).error().message(), "ligação de volta que ninguém pediu");
}

TEST(AudioCallbackHandOver, AListenerWaitingOnAnotherThreadGetsTheConnection) {
  AudioCallbackTable table;
  auto slot = table.expect("pc");
  auto channel = test::make_channel_pair().initiator;
  std::thread daemon([&] { EXPECT_TRUE(table.hand_over("pc", channel)); });
  auto taken = slot->wait(30s);
  daemon.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, channel);
  // A newer listener of the same peer replaces the older one, whose slot then refuses.
  auto newer = table.expect("pc");
  EXPECT_FALSE(slot->offer(channel));
  EXPECT_TRUE(newer->offer(channel));
}

TEST(AudioTakeTelling, APeerIsToldOnlyAfterItsMessageWentOut) {
  std::vector<std::pair<std::string, std::string>> connected = {{"a", "A"}, {"b", "B"}};
  std::set<std::string> failing = {"b"};
  std::vector<std::string> sent;
  AudioConnector connector;
  connector.connected_computers = [&] { return connected; };
  connector.send_to_peer = [&](const std::string& id, uint64_t since) -> Status {
    if (failing.contains(id)) return fail("sem sessão");
    sent.push_back(id + " " + std::to_string(since));
    return {};
  };
  std::set<std::string> told;
  tell_computers(connector, told, 77);
  EXPECT_EQ(told, (std::set<std::string>{"a"}));
  failing.clear();
  tell_computers(connector, told, 77);
  EXPECT_EQ(sent, (std::vector<std::string>{"a 77", "b 77"}));
  // A computer that left is told again when it comes back.
  connected = {{"b", "B"}};
  tell_computers(connector, told, 77);
  EXPECT_EQ(told, (std::set<std::string>{"b"}));
  connected = {{"a", "A"}, {"b", "B"}};
  tell_computers(connector, told, 78);
  EXPECT_EQ(sent, (std::vector<std::string>{"a 77", "b 77", "a 78"}));
}

}  // namespace
}  // namespace tovra
