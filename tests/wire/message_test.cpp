// Whole messages with their kinds: Control decoded as Msg, Data as bytes, and Hello first.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "support/bytes.h"
#include "support/channel_peer.h"
#include "support/trickle.h"
#include "wire/channel.h"

namespace tovra {
namespace {

using test::bytes_of;

// Fragments of one message may carry different kinds. Their bytes are joined in order and the kind
// of the fragment that ends the message says how to read the whole, so the kinds of earlier
// fragments are not held against it.
TEST(RecvMessage, KindOfTheLastFragmentDecides) {
  struct Sent {
    uint8_t kind;
    // 1 says that another fragment follows, 0 ends the message.
    uint8_t more;
    std::string piece;
  };
  // A case sets one of the three expectations. The loop looks at error first, then at control, and
  // otherwise reads data without a check, so a case that leaves all three unset would dereference
  // an empty optional.
  struct Case {
    const char* scenario;
    std::vector<Sent> fragments;
    std::optional<Msg> control;       // expected Control
    std::optional<std::string> data;  // expected Data
    const char* error;                // expected failure
  };
  // The first case cuts the text inside the tag and inside a member name: {"t":"Pair, then
  // Confirm","o, then k":true}. None of the pieces is JSON by itself, so decoding has to wait for
  // the joined text. The third case is the reverse: the joined bytes are a valid Ping, but the
  // last kind is 2, so they stay Data.
  const Case cases[] = {
      {"kinds 2, 2, 1 give Control",
       {{2, 1, R"({"t":"Pair)"}, {2, 1, R"(Confirm","o)"}, {1, 0, R"(k":true})"}},
       Msg{msg::PairConfirm{true}},
       std::nullopt,
       nullptr},
      {"empty Data", {{2, 0, ""}}, std::nullopt, "", nullptr},
      {"Data that looks like JSON",
       {{1, 1, R"({"t":)"}, {2, 0, R"("Ping"})"}},
       std::nullopt,
       R"({"t":"Ping"})",
       nullptr},
      {"unknown tag reads as Unknown",
       {{1, 0, R"({"t":"Nada"})"}},
       Msg{msg::Unknown{}},
       std::nullopt,
       nullptr},
      {"last kind 3",
       {{1, 1, "{"}, {3, 0, "}"}},
       std::nullopt,
       std::nullopt,
       "tipo de mensagem desconhecido: 3"},
      {"kind 0", {{0, 0, "x"}}, std::nullopt, std::nullopt, "tipo de mensagem desconhecido: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::RawPair pair = test::make_raw_pair();
    // The fragments are sent before anyone reads, on this same thread. That works because they are
    // small enough to wait in the socket's buffers.
    for (const Sent& s : c.fragments) {
      ASSERT_TRUE(pair.peer->send_fragment(s.kind, s.more, bytes_of(s.piece)));
    }
    auto message = recv_message(*pair.channel);
    if (c.error != nullptr) {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(message) << message.error().chain();
    if (c.control) {
      auto* control = std::get_if<channel_message::Control>(&*message);
      ASSERT_NE(control, nullptr);
      EXPECT_EQ(control->msg, *c.control);
    } else {
      auto* data = std::get_if<channel_message::Data>(&*message);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->bytes, bytes_of(*c.data));
    }
  }
}

// Zero bytes are a valid message for the channel but not a JSON text, so the failure has to come
// from decoding and not from the fragment checks.
TEST(RecvMessage, EmptyControlFailsInTheJsonReader) {
  test::RawPair pair = test::make_raw_pair();
  ASSERT_TRUE(pair.peer->send_fragment(1, 0, {}));
  auto message = recv_message(*pair.channel);
  ASSERT_FALSE(message);
  // The reader's own text, whatever it says: not one of the channel's.
  EXPECT_NE(message.error().message(), "fragmento inválido");
  EXPECT_FALSE(message.error().message().starts_with("tipo de mensagem"));
}

TEST(SendMsg, ControlAndDataCrossAChannel) {
  test::ChannelPair pair = test::make_channel_pair();
  const Msg sent = msg::Hello{"sala de estar ☕", Role::Clipboard};
  ASSERT_TRUE(send_msg(*pair.initiator, sent));
  ASSERT_TRUE(send_data(*pair.initiator, std::vector<uint8_t>{0, 1, 2}));
  // Messages come out in the order they were sent, so the Hello has to be taken before the Data;
  // recv_control would refuse the Data.
  auto control = recv_control(*pair.responder);
  ASSERT_TRUE(control) << control.error().chain();
  EXPECT_EQ(*control, sent);
  auto data = recv_message(*pair.responder);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<channel_message::Data>(*data).bytes, (std::vector<uint8_t>{0, 1, 2}));
}

TEST(SendMsg, TravelsAsCompactJsonOfKindOne) {
  test::RawPair pair = test::make_raw_pair();
  ASSERT_TRUE(send_msg(*pair.channel, msg::Ping{}));
  auto fragment = pair.peer->recv_fragment();
  ASSERT_TRUE(fragment);
  // The two leading bytes are kind 1 and more 0. The length 2 is given because a string built from
  // the bare literal would stop at the zero byte.
  EXPECT_EQ(*fragment, bytes_of(std::string("\x01\x00", 2) + R"({"t":"Ping"})"));
}

TEST(RecvControl, DataIsRefused) {
  test::ChannelPair pair = test::make_channel_pair();
  ASSERT_TRUE(send_data(*pair.initiator, std::vector<uint8_t>{1}));
  auto control = recv_control(*pair.responder);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), "esperava mensagem de controle");
}

TEST(HelloExchange, BothSidesLearnTheOthersNameAndRole) {
  test::ChannelPair pair = test::make_channel_pair();
  // Each side waits for the other's Hello before it returns, so two calls in a row on one thread
  // would not finish.
  auto responder = std::async(std::launch::async, [&] {
    return hello_exchange(*pair.responder, "escritório", Role::Daemon);
  });
  auto initiator = hello_exchange(*pair.initiator, "notebook", Role::Transfer);
  auto responded = responder.get();
  ASSERT_TRUE(initiator && responded);
  EXPECT_EQ(initiator->name, "escritório");
  EXPECT_EQ(initiator->role, Role::Daemon);
  EXPECT_EQ(responded->name, "notebook");
  EXPECT_EQ(responded->role, Role::Transfer);
}

TEST(HelloExchange, RunsUnderTheOpeningDeadlineAndLiftsIt) {
  using namespace std::chrono_literals;
  ChannelOptions options;
  options.recv_timeout = 5s;
  options.opening_limit = 300ms;
  {
    // A peer that trickles its Hello a byte at a time is cut at the deadline.
    test::RawPair pair = test::make_raw_pair(options);
    // The trickler takes over the raw peer's socket after the handshake, so its bytes fall within
    // hello_exchange and not within the opening of the channel.
    test::Trickler trickle(std::move(pair.peer->socket()));
    auto hello = hello_exchange(*pair.channel, "sala", Role::Daemon);
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().kind(), ErrorKind::timed_out) << hello.error().chain();
    shutdown_channel(*pair.channel);
  }
  // Once Hello is done the connection lives on: nothing from the deadline is left.
  test::ChannelPair pair = test::make_channel_pair(options, options);
  auto responder = std::async(std::launch::async,
                              [&] { return hello_exchange(*pair.responder, "b", Role::Daemon); });
  ASSERT_TRUE(hello_exchange(*pair.initiator, "a", Role::Daemon));
  ASSERT_TRUE(responder.get());
  // 400 ms is longer than the 300 ms opening limit, so a deadline still armed would have passed by
  // now and the Ping below would not get through.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(send_msg(*pair.initiator, msg::Ping{}));
  auto later = recv_control(*pair.responder);
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_EQ(*later, Msg{msg::Ping{}});
}

// A message must come whole within the message limit of its first byte, and of every whole piece
// after that: a trickle is cut there, however well each byte keeps within the receive time-out,
// while a steady message longer than the limit, or a long wait before a message, is not.
TEST(RecvMessage, AMessageThatStopsComingIsCutAtItsLimit) {
  using namespace std::chrono_literals;
  ChannelOptions options;
  options.recv_timeout = 20s;
  // The 20 s receive time-out is longer than any sender here runs, so a cut can come only from
  // this limit.
  options.message_limit = 1500ms;
  // A full piece renews the limit; the empty fragments in the second case do not, although each
  // one is well formed.
  const std::vector<uint8_t> piece(MAX_CHUNK, 'x');
  // Each sender stops at the first failure (the receiver gave up) or after 4 s.
  const auto until = [] { return std::chrono::steady_clock::now() + 4s; };
  struct Case {
    const char* scenario;
    std::function<void(test::RawPeer&)> send;
    bool whole;
  };
  const Case cases[] = {
      {"a frame's bytes trickled after its header",
       [&](test::RawPeer& peer) {
         // The header announces 65535 bytes. At one byte each 100 ms the frame would take well
         // over an hour, so it is still incomplete when the 1.5 s run out, and its contents are
         // never looked at.
         const uint8_t header[] = {0xff, 0xff};
         if (!peer.socket().send_all(header)) return;
         for (auto end = until(); std::chrono::steady_clock::now() < end;) {
           std::this_thread::sleep_for(100ms);
           const uint8_t byte = 0;
           if (!peer.socket().send_all({&byte, 1})) return;
         }
       },
       false},
      {"empty fragments that never end the message",
       [&](test::RawPeer& peer) {
         // About fifteen such fragments arrive before the limit. If an empty fragment renewed it,
         // the message would stay open until the sender stopped by itself.
         for (auto end = until(); std::chrono::steady_clock::now() < end;) {
           if (!peer.send_fragment(2, 1, {})) return;
           std::this_thread::sleep_for(100ms);
         }
       },
       false},
      {"whole pieces half a second apart, longer than the limit in all",
       [&](test::RawPeer& peer) {
         // Four waits of 500 ms put the end of the message about 2 s after its first byte, past
         // the 1.5 s limit, while the gap between pieces stays at a third of it.
         for (int i = 0; i < 4; ++i) {
           if (!peer.send_fragment(2, 1, piece)) return;
           std::this_thread::sleep_for(500ms);
         }
         (void)peer.send_fragment(2, 0, bytes_of("fim"));
       },
       true},
      {"a wait longer than the limit before the first byte",
       [&](test::RawPeer& peer) {
         // The clock starts with the first byte of a message, so 2.5 s of silence before it cost
         // nothing.
         std::this_thread::sleep_for(2500ms);
         (void)peer.send_fragment(2, 0, bytes_of("oi"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::RawPair pair = test::make_raw_pair(options);
    std::thread sender([&] { c.send(*pair.peer); });
    auto message = recv_fragmented(*pair.channel);
    // The shutdown goes before the join: a sender still in its loop then fails at its next send
    // and returns, instead of running out its 4 s. The join goes before the assertions, because
    // one that returned early would destroy a running thread and end the process.
    shutdown_channel(*pair.channel);
    sender.join();
    if (c.whole) {
      ASSERT_TRUE(message) << message.error().chain();
      EXPECT_GT(message->bytes.size(), 0u);
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().message(), "a mensagem não chegou inteira a tempo");
      EXPECT_EQ(message.error().kind(), ErrorKind::timed_out);
    }
  }
}

// A marked message is acknowledged once the peer's system has it; nothing beyond the last byte
// written ever is, so a mark that counted too much would never be.
TEST(SendMsgMarked, TheMarkIsAcknowledgedOnceThePeerHasTheMessage) {
  test::ChannelPair pair = test::make_channel_pair();
  auto first = send_msg_marked(*pair.initiator, msg::Clipboard{"um"});
  ASSERT_TRUE(first) << first.error().chain();
  auto second = send_msg_marked(*pair.initiator, msg::Clipboard{"dois"});
  ASSERT_TRUE(second) << second.error().chain();
  // Marks grow with the bytes written, so the later message has the higher one.
  EXPECT_GT(*second, *first);
  bool acked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Acknowledgements come from the peer's system in its own time, so the state is polled, with a
  // bound of 10 s.
  while (!acked && std::chrono::steady_clock::now() < deadline) {
    auto state = acknowledged(*pair.initiator, *second);
    ASSERT_TRUE(state) << state.error().chain();
    acked = *state;
    if (!acked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(acked);
  // This catches a mark that counts too little: one byte further would then already be
  // acknowledged. Nothing has been read from the responder up to here, so an acknowledgement does
  // not mean that the peer's program has seen the message.
  EXPECT_FALSE(*acknowledged(*pair.initiator, *second + 1));
  EXPECT_EQ(*recv_control(*pair.responder), Msg{msg::Clipboard{"um"}});
  EXPECT_EQ(*recv_control(*pair.responder), Msg{msg::Clipboard{"dois"}});
}

TEST(TrySendMsg, BusyChannelIsSkippedWithoutWaiting) {
  test::ChannelPair pair = test::make_channel_pair();
  // More than loopback's buffers hold: the sender waits for a reader that has not started.
  constexpr int kBig = 3;
  const std::vector<uint8_t> big(MAX_MESSAGE, 7);
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kBig; ++i) {
      if (!send_data(*pair.initiator, big)) return false;
    }
    return true;
  });
  // While that send holds the channel, or the peer's buffers are full, nothing waits here.
  bool skipped = false;
  // Counts the Pings that the channel accepted. The reader takes one off for each that arrives, so
  // 0 at the end means that none was lost or doubled.
  int pings = 0;
  // The sender may not have started yet, so the first tries can succeed. They go on, 1 ms apart,
  // until one is skipped.
  for (int i = 0; i < 1000 && !skipped; ++i) {
    auto tried = try_send_msg(*pair.initiator, msg::Ping{});
    ASSERT_TRUE(tried) << tried.error().chain();
    skipped = !*tried;
    pings += *tried;
    if (!skipped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(skipped);
  // The reader catches up: every message arrives whole, and the channel takes a Ping again.
  int data = 0;
  // Accepted Pings may arrive among the large messages, so the loop counts Data only and sorts out
  // the rest.
  while (data < kBig) {
    auto message = recv_message(*pair.responder);
    ASSERT_TRUE(message) << message.error().chain();
    if (auto* bytes = std::get_if<channel_message::Data>(&*message)) {
      EXPECT_EQ(bytes->bytes.size(), MAX_MESSAGE);
      ++data;
    } else {
      --pings;
    }
  }
  // This has to come after the reading: the sender is stuck until the buffers drain, and asking
  // for its result earlier would wait for ever.
  ASSERT_TRUE(sender.get());
  EXPECT_EQ(pings, 0);
  auto tried = try_send_msg(*pair.initiator, msg::Ping{});
  ASSERT_TRUE(tried && *tried);
  EXPECT_EQ(*recv_control(*pair.responder), Msg{msg::Ping{}});
}

TEST(HelloExchange, AnythingButHelloFails) {
  struct Case {
    const char* scenario;
    std::function<Status(SecureChannel&)> answer;
    const char* error;
  };
  // The two answers fail at different steps. Ping is a control message of the wrong variant, while
  // Data is already refused for not being control, with the text that recv_control gives.
  const Case cases[] = {
      {"answered by Ping", [](SecureChannel& c) { return send_msg(c, msg::Ping{}); },
       "esperava Hello, veio Ping"},
      {"answered by Data",
       [](SecureChannel& c) {
         return send_data(c, std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'});
       },
       "esperava mensagem de controle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::ChannelPair pair = test::make_channel_pair();
    // The answer is put on the stream before hello_exchange starts, so one thread is enough.
    ASSERT_TRUE(c.answer(*pair.responder));
    auto hello = hello_exchange(*pair.initiator, "notebook", Role::Daemon);
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().message(), c.error);
    // Our Hello went out before the answer was read.
    auto sent = recv_control(*pair.responder);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Msg{msg::Hello{"notebook", Role::Daemon}}));
  }
}

}  // namespace
}  // namespace tovra
