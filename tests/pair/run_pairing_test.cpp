/*
 * Runs run_pairing from announcement to saved peer inside one process, over loopback connections
 * and a FakeLan. Either two Sides pair with each other through run_both, or one Side meets a
 * Scripted device that connects to the port reported in the Searching step. The cases steer a run
 * through its callbacks, its options and the cancel flag, and use flags rather than sleeps where
 * one side has to act after the other. Failing runs are checked for the reason in the returned
 * error or the Failed step.
 */
#include "pair/pairing.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pair/pair_fixture.h"
#include "state/event_bus.h"
#include "support/channel_peer.h"
#include "support/scratch.h"
#include "support/trickle.h"

namespace tovra {
namespace {

using test::FakeLan;
using test::Side;

// Blocks a scripted user until `flag` is raised.
void wait_for(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Outcome {
  Result<Peer> first;
  Result<Peer> second;
};

// Runs both sides at once on one fake network; `a` sorts first and dials.
Outcome run_both(Side& a, Side& b, FakeLan& lan) {
  // Both announcers share one FakeLan: whichever side announces later is sent the earlier record
  // and has its own delivered to the earlier side, so it does not matter who starts first.
  a.options.announce = lan.announcer();
  b.options.announce = lan.announcer();
  // run() blocks until its pairing ends, so the second side needs its own thread. get() waits for
  // that thread, which keeps the captured b in use only while this call lasts.
  auto second = std::async(std::launch::async, [&] { return b.run(); });
  auto first = a.run();
  return {std::move(first), second.get()};
}

TEST(RunPairing, BothSayYes) {
  // Subscribed before the runs start, so that their events are waiting in the queue when they are
  // counted at the end.
  auto events = subscribe_events();
  auto [ida, idb] = test::ordered_identities("Sala", "Cozinha");
  Side a(ida), b(idb);
  FakeLan lan;
  auto outcome = run_both(a, b, lan);

  ASSERT_TRUE(outcome.first.has_value()) << outcome.first.error().chain();
  ASSERT_TRUE(outcome.second.has_value()) << outcome.second.error().chain();
  // The peer is saved under its plain name, without the short id that the steps show. The last
  // field stays empty even though the FakeLan record says "linux".
  EXPECT_EQ(*outcome.first, (Peer{idb.public_key, "Cozinha", std::nullopt}));
  EXPECT_EQ(*outcome.second, (Peer{ida.public_key, "Sala", std::nullopt}));
  EXPECT_EQ(a.remembered, std::vector{*outcome.first});
  EXPECT_EQ(b.remembered, std::vector{*outcome.second});

  const std::vector<std::string> road = {"searching", "found", "waiting", "done"};
  EXPECT_EQ(a.step_names(), road);
  EXPECT_EQ(b.step_names(), road);
  auto found_a = a.step_of<pair_step::Found>();
  auto found_b = b.step_of<pair_step::Found>();
  ASSERT_TRUE(found_a && found_b);
  EXPECT_EQ(found_a->code, found_b->code) << "both ends hold the same connection";
  EXPECT_EQ(found_a->name, "Cozinha (" + idb.public_key.substr(0, 8) + ")");
  EXPECT_EQ(found_b->name, "Sala (" + ida.public_key.substr(0, 8) + ")");
  EXPECT_EQ(a.questions, std::vector{found_a->name + " / " + found_a->code});
  EXPECT_EQ(a.step_of<pair_step::Done>()->name, found_a->name);
  EXPECT_EQ(lan.members(), 0) << "both announcements withdrawn";

  // Both runs have returned by now, so try_recv can drain the queue without waiting. Two sides
  // paired in this one process, hence two Changed events.
  int changed = 0;
  while (auto event = events.try_recv())
    changed += std::holds_alternative<ui_event::Changed>(*event);
  EXPECT_EQ(changed, 2);
}

// Two computers in pairing mode; each scripted user answers, and nothing is remembered unless both
// said yes while neither cancelled.
TEST(RunPairing, AnswersAndCancellationsOnBothSides) {
  // The reasons are what each side reports for the same run. They differ when one user caused the
  // end: the side that refused says so, the other says it was refused there.
  struct Case {
    const char* scenario;
    std::function<void(Side& a, Side& b)> script;
    std::string_view reason_a, reason_b;
  };
  const auto yes = [](const PairQuestion&) { return true; };
  const auto no = [](const PairQuestion&) { return false; };
  const Case cases[] = {
      {"yes here, no there", [&](Side& a, Side& b) { a.answer = yes, b.answer = no; },
       pair_text::refused_there, pair_text::refused_here},
      {"no here, yes there", [&](Side& a, Side& b) { a.answer = no, b.answer = yes; },
       pair_text::refused_here, pair_text::refused_there},
      {"no on both sides", [&](Side& a, Side& b) { a.answer = no, b.answer = no; },
       pair_text::refused_here, pair_text::refused_here},
      {"the other user never answers",
       [&](Side& a, Side& b) {
         // This side says yes by default and gives up after 200 ms. The other user holds the
         // question open until other_left is raised, which makes the order certain, and the late
         // no still counts as a local refusal.
         a.options.answer_timeout = std::chrono::milliseconds(200);
         b.answer = [](const PairQuestion& q) {
           wait_for(q.other_left);
           return false;
         };
       },
       pair_text::no_answer_in_time, pair_text::refused_here},
      {"cancel while the question is open",
       [&](Side& a, Side&) {
         // The question returns only once it sees q.cancel, so the case also shows that a cancel
         // reaches an open question. The user's answer is then a plain no, and the reason is the
         // refusal, not the cancel.
         a.answer = [](const PairQuestion& q) {
           wait_for(q.cancel);
           return false;
         };
         a.on_step = [&a](const PairStep& step) {
           if (std::holds_alternative<pair_step::Found>(step)) a.cancel = true;
         };
       },
       pair_text::refused_here, pair_text::refused_there},
      {"a yes given after a cancel is a no",
       [&](Side& a, Side&) {
         // The flag is raised before the yes is returned, so the run has to look at it again after
         // the answer. The other side then gets a refusal although the user here said yes.
         a.answer = [&a](const PairQuestion&) {
           a.cancel = true;
           return true;
         };
       },
       pair_text::cancelled, pair_text::refused_there},
      {"cancel after the local yes, the other says yes later",
       [&](Side& a, Side& b) {
         // Waiting is reported after the local yes, so here the cancel comes too late to turn the
         // answer into a no. The other user says yes only after this side has left, and must get
         // peer_left instead of a saved peer.
         a.on_step = [&a](const PairStep& step) {
           if (std::holds_alternative<pair_step::Waiting>(step)) a.cancel = true;
         };
         b.answer = [](const PairQuestion& q) {
           wait_for(q.other_left);
           return true;
         };
       },
       pair_text::cancelled, pair_text::peer_left},
  };
  // Sides keep their steps, cancel flag and callbacks after a run, so each case builds new ones.
  // The script must run before run_both, because the callbacks it sets are read by the running
  // sides without a lock.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto [ida, idb] = test::ordered_identities("Sala", "Cozinha");
    Side a(ida), b(idb);
    FakeLan lan;
    c.script(a, b);
    auto outcome = run_both(a, b, lan);
    ASSERT_FALSE(outcome.first.has_value());
    ASSERT_FALSE(outcome.second.has_value());
    EXPECT_EQ(outcome.first.error().message(), c.reason_a);
    EXPECT_EQ(outcome.second.error().message(), c.reason_b);
    EXPECT_EQ(a.reason(), c.reason_a);
    EXPECT_EQ(b.reason(), c.reason_b);
    EXPECT_TRUE(a.remembered.empty());
    EXPECT_TRUE(b.remembered.empty());
    EXPECT_EQ(lan.members(), 0);
  }
}

// A run alone on the network, with a scripted device that connects to its listener.
struct Scripted {
  Identity identity = test::make_identity("Estranho");
  std::function<void(SecureChannel&)> script;
  // Set by the Searching step, so get() may be called only after a run that reported one. It waits
  // for the script to finish.
  std::future<void> done;

  // Connects once the run reports its port.
  void attach(Side& side) {
    // Wraps the callback already in place, so attach must come after a case has set its own
    // on_step; the other way round, the case would overwrite the hook and nobody would connect.
    // The callback keeps this, so the object must stay where it is during the run.
    side.on_step = [this, previous = side.on_step](const PairStep& step) {
      if (previous) previous(step);
      if (auto* searching = std::get_if<pair_step::Searching>(&step)) {
        // The script gets its own thread so that the callback returns and the run can go on to
        // answer it. A failed ASSERT inside ends only the script, not the test around it.
        done = std::async(std::launch::async, [this, port = searching->port] {
          auto channel = connect_channel(SocketAddress::loopback(port), test::key_of(identity));
          ASSERT_TRUE(channel.has_value()) << channel.error().chain();
          script(**channel);
        });
      }
    };
  }
};

// Reads until the connection ends.
void drain(SecureChannel& channel) {
  // Keeps a script, and with it the connection, alive until the run closes its end. A script that
  // returned earlier would drop the channel, and the run could report a peer that left instead of
  // the reason under test.
  while (recv_message(channel).has_value()) {
  }
}

TEST(RunPairing, WhatTheOtherDeviceSays) {
  struct Case {
    const char* scenario;
    std::function<void(SecureChannel&)> script;
    std::function<void(Side&)> local;
    std::string reason;
  };
  const Case cases[] = {
      {"a daemon connection instead of a pairing one",
       [](SecureChannel& ch) {
         ASSERT_TRUE(hello_exchange(ch, "Intruso", Role::Daemon).has_value());
         drain(ch);
       },
       {},
       std::string(pair_text::not_pairing)},
      {"data instead of Hello",
       [](SecureChannel& ch) {
         std::vector<uint8_t> bytes{1, 2, 3};
         ASSERT_TRUE(send_data(ch, bytes).has_value());
         drain(ch);
       },
       {},
       "esperava mensagem de controle"},
      {"another message instead of the answer",
       [](SecureChannel& ch) {
         ASSERT_TRUE(hello_exchange(ch, "Estranho", Role::Pair).has_value());
         ASSERT_TRUE(send_msg(ch, msg::Ping{}).has_value());
         drain(ch);
       },
       {},
       std::string(pair_text::unexpected_prefix) + "Ping"},
      {"the other device leaves before this side answers",
       [](SecureChannel& ch) {
         // There is no drain here on purpose: returning drops the connection right after the yes
         // is sent. The local user waits for that and then says yes as well, yet two yeses are not
         // enough once the peer has gone.
         ASSERT_TRUE(hello_exchange(ch, "Estranho", Role::Pair).has_value());
         ASSERT_TRUE(send_msg(ch, msg::PairConfirm{true}).has_value());
       },
       [](Side& side) {
         side.answer = [](const PairQuestion& q) {
           wait_for(q.other_left);
           return true;
         };
       },
       std::string(pair_text::peer_left)},
      {"cancel after the local yes while the other's yes is in hand",
       [](SecureChannel& ch) {
         ASSERT_TRUE(hello_exchange(ch, "Estranho", Role::Pair).has_value());
         ASSERT_TRUE(send_msg(ch, msg::PairConfirm{true}).has_value());
         drain(ch);
       },
       [](Side& side) {
         // The peer's yes may already have arrived when Waiting raises the flag. The cancel has to
         // win over it, and nothing may be remembered.
         side.on_step = [&side](const PairStep& step) {
           if (std::holds_alternative<pair_step::Waiting>(step)) side.cancel = true;
         };
       },
       std::string(pair_text::cancelled)},
      {"saving the peer fails",
       [](SecureChannel& ch) {
         ASSERT_TRUE(hello_exchange(ch, "Estranho", Role::Pair).has_value());
         ASSERT_TRUE(send_msg(ch, msg::PairConfirm{true}).has_value());
         // Both users agreed, so only the saving can fail; its error text becomes the reason
         // unchanged. The hook returns the error before storing anything, which keeps remembered
         // empty.
         drain(ch);
       },
       [](Side& side) { side.remember_error = Error("gravando peers.json: disco cheio"); },
       "gravando peers.json: disco cheio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Side side(test::make_identity("Sala"));
    FakeLan lan;
    side.options.announce = lan.announcer();
    // The order matters: the case sets its callbacks first, then attach wraps them, then the run
    // starts.
    if (c.local) c.local(side);
    Scripted peer;
    peer.script = c.script;
    peer.attach(side);
    auto result = side.run();
    peer.done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.reason);
    EXPECT_EQ(side.reason(), c.reason);
    EXPECT_TRUE(side.remembered.empty());
    EXPECT_EQ(lan.members(), 0);
  }
}

TEST(RunPairing, NobodyComesOrTheSearchIsCancelled) {
  struct Case {
    const char* scenario;
    std::function<void(Side&)> local;
    std::string_view reason;
  };
  // Even a run cancelled beforehand announces itself once and reports searching before it fails,
  // so the step list and the announcement count are the same in all three rows.
  const Case cases[] = {
      {"time limit reached",
       [](Side& side) { side.options.time_limit = std::chrono::milliseconds(100); },
       pair_text::nobody_in_time},
      {"cancelled before the run starts", [](Side& side) { side.cancel = true; },
       pair_text::cancelled},
      {"cancelled during the search",
       [](Side& side) {
         side.on_step = [&side](const PairStep& step) {
           if (std::holds_alternative<pair_step::Searching>(step)) {
             // Raised from another thread so that the callback returns and the search gets going;
             // the 50 ms let it settle into waiting. The time limit stays at 20 seconds, so the
             // flag is what ends this run.
             std::thread([&side] {
               std::this_thread::sleep_for(std::chrono::milliseconds(50));
               side.cancel = true;
             }).detach();
           }
         };
       },
       pair_text::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Side side(test::make_identity("Sala"));
    FakeLan lan;
    side.options.announce = lan.announcer();
    c.local(side);
    auto result = side.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.reason);
    EXPECT_EQ(side.step_names(), (std::vector<std::string>{"searching", "failed"}));
    EXPECT_EQ(side.reason(), c.reason);
    EXPECT_EQ(lan.announced(), 1);
    EXPECT_EQ(lan.members(), 0) << "announcement withdrawn";
  }
}

TEST(RunPairing, CancelEndsTheRunWhateverAPeerTrickles) {
  struct Case {
    const char* scenario;
    bool handshake_done;  // the peer trickles its Hello instead of its handshake
  };
  const Case cases[] = {{"trickling the handshake", false}, {"trickling Hello", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Side side(test::make_identity("Sala"));
    FakeLan lan;
    side.options.announce = lan.announcer();
    // Neither the per-read time-out nor the connection's own limit would end it soon.
    side.options.race.channel.recv_timeout = std::chrono::seconds(60);
    side.options.race.handshake_limit = std::chrono::seconds(60);
    // Carries the port from the run's thread to the test. A promise takes one value only, so this
    // relies on Searching being reported once.
    std::promise<std::uint16_t> port;
    side.on_step = [&port](const PairStep& step) {
      if (auto* searching = std::get_if<pair_step::Searching>(&step))
        port.set_value(searching->port);
    };
    // The run goes to another thread because the test itself plays the peer and later cancels; it
    // blocks on the port until the run is listening.
    auto run = std::async(std::launch::async, [&] { return side.run(); });
    const auto address = SocketAddress::loopback(port.get_future().get());
    auto socket = TcpSocket::connect(address, std::chrono::seconds(2));
    ASSERT_TRUE(socket.has_value());
    if (c.handshake_done) {
      // Completes a real handshake and then takes the raw socket back, so the trickled bytes
      // arrive where the run expects Hello.
      test::RawPeer peer(std::move(*socket));
      ASSERT_TRUE(peer.handshake(NoiseRole::initiator));
      socket = std::move(peer.socket());
    }
    test::Trickler trickle(std::move(*socket));
    // Gives the run time to be in the middle of reading the trickle, so that the cancel has to
    // interrupt that read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    side.cancel = true;
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), pair_text::cancelled);
    EXPECT_TRUE(trickle.cut_off()) << "the run ended before the peer's connection did";
  }
}

TEST(RunPairing, AnnouncementFailureEndsTheRunWithItsText) {
  Side side(test::make_identity("Sala"));
  // Fails before any search can begin, so failed is the only step; a run whose announcement works
  // reports searching first.
  side.options.announce = [](const Identity&, std::uint16_t) -> Result<PairAnnouncement> {
    return fail("mDNS: sem rede");
  };
  auto result = side.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(side.step_names(), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(side.reason(), "mDNS: sem rede");
}

// Pairing again with a known device replaces its entry in peers.json.
TEST(RunPairing, PairingAgainReplacesTheEntry) {
  // Points TOVRA_HOME at a scratch directory, so the test does not touch the user's own
  // peers.json. The variable is declared after the directory, so its override ends first.
  test::ScratchDir home;
  test::ScopedEnv env("TOVRA_HOME", home.path().string());
  ASSERT_TRUE(remember_peer(Peer{std::string(64, '0'), "Outro", "linux"}).has_value());
  Identity known = test::make_identity("Sala");
  ASSERT_TRUE(remember_peer(Peer{known.public_key, "Sala", "linux"}).has_value());

  // Only the name changes while the key stays the same, so the entry has to be found by its key.
  // Outro is there to show that other entries survive.
  known.name = "Sala nova";
  Side side(test::make_identity("Aqui"));
  // Takes the place of the recording hook that Side installs, so the result is read from the file
  // and not from side.remembered.
  side.options.remember = remember_peer;
  FakeLan lan;
  side.options.announce = lan.announcer();
  Scripted peer;
  peer.identity = known;
  peer.script = [](SecureChannel& ch) {
    ASSERT_TRUE(hello_exchange(ch, "Sala nova", Role::Pair).has_value());
    ASSERT_TRUE(send_msg(ch, msg::PairConfirm{true}).has_value());
    // Waits for the run's own yes before leaving. Hanging up straight after sending could end the
    // run with peer_left, as in the case above where the other device leaves early.
    auto answer = recv_control(ch);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Msg(msg::PairConfirm{true}));
  };
  peer.attach(side);
  auto result = side.run();
  peer.done.get();
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  // The entry keeps its place in the list but is replaced whole: the name is the new one, and the
  // earlier "linux" is gone instead of being merged in.
  EXPECT_EQ(load_peers(), (std::vector<Peer>{{std::string(64, '0'), "Outro", "linux"},
                                             {known.public_key, "Sala nova", std::nullopt}}));
}

}  // namespace
}  // namespace tovra
