/*
 * Exercises the measurement of a link, where control messages go over a secure channel and probe
 * datagrams over UDP, tied together by a secret sent in ProbeHello. The header, token, train plan
 * and arrival tally are checked on their own, then the gate that spaces trains, and then the tests
 * play the initiator against measure_responder. ProbeHello must come first and is answered by
 * ProbeReady with the UDP port; echoes and trains follow, and ProbeBye ends a good run. A train
 * towards the responder waits for ProbeGo and is closed by ProbeSent.
 */
#include "desk/link_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/channel_peer.h"

namespace tovra::desk {
namespace {

using namespace std::chrono_literals;

constexpr ProbeSecret kSecret{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
// The same eight bytes as kSecret in hexadecimal; the two must change together.
constexpr std::string_view kToken = "DEADBEEF01234567";

TEST(ProbeHeader, RoundTripsAndNeedsTheSecret) {
  ProbeHeader header{kSecret, 3, 0x01020304, 0xa0b0c0d0, 0x1122334455667788};
  std::array<uint8_t, 64> datagram{};
  encode_probe_header(header, std::span(datagram).first<PROBE_HEADER_SIZE>());
  // The secret fills bytes 0 to 7, the kind is byte 8, the train 9 to 12, the sequence 13 to 16
  // and the stamp 17 to 24, each number with its highest byte first. That makes 25 bytes.
  EXPECT_EQ(datagram[8], 3);
  EXPECT_EQ(datagram[9], 0x01);
  EXPECT_EQ(datagram[16], 0xd0);
  EXPECT_EQ(datagram[17], 0x11);
  EXPECT_EQ(datagram[24], 0x88);
  EXPECT_EQ(decode_probe_header(datagram, kSecret), header);
  EXPECT_EQ(decode_probe_header(std::span(datagram).first(25), kSecret), header);
  EXPECT_FALSE(decode_probe_header(std::span(datagram).first(24), kSecret));
  ProbeSecret other = kSecret;
  // One changed bit in the last byte is enough, so the comparison covers the secret to its end.
  other[7] ^= 1;
  EXPECT_FALSE(decode_probe_header(datagram, other));
}

TEST(ProbeSecretToken, OnlySixteenHexDigits) {
  struct Case {
    std::string_view token;
    bool accepted;
  };
  // The last token has sixteen characters as well, so its length passes and the "x" is what gets
  // it refused. Upper and lower case give the same bytes.
  for (const Case& c : std::initializer_list<Case>{{"DEADBEEF01234567", true},
                                                   {"deadbeef01234567", true},
                                                   {"DEADBEEF0123456", false},
                                                   {"DEADBEEF0123456789", false},
                                                   {"DEADBEEF0123456G", false},
                                                   {"", false},
                                                   {"0x00000000000000", false}}) {
    SCOPED_TRACE(c.token);
    auto secret = decode_probe_secret(c.token);
    EXPECT_EQ(secret.has_value(), c.accepted);
    if (secret) {
      EXPECT_EQ(*secret, kSecret);
    }
  }
}

TEST(TrainPlanning, RateAndDurationAreBounded) {
  struct Case {
    uint32_t kbps, ms, count;
  };
  // Packets are 1200 bytes, or 9600 bits, and the count is rounded up: 10000 kbit/s for 1000 ms is
  // 10000000 / 9600 = 1041.7, so 1042. The first row is raised to 100 kbit/s and cut to 3000 ms,
  // 300000 / 9600 = 31.25, so 32. The fifth is held at 200000 kbit/s, which gives 62500.
  for (const Case& c : std::initializer_list<Case>{{50, 5000, 32},
                                                   {100, 3000, 32},
                                                   {10000, 1000, 1042},
                                                   {10000, 0, 0},
                                                   {300000, 3000, 62500},
                                                   {200000, 10, 209}}) {
    SCOPED_TRACE(testing::Message() << c.kbps << " kbps " << c.ms << " ms");
    EXPECT_EQ(plan_train(c.kbps, c.ms).count, c.count);
  }
  EXPECT_DOUBLE_EQ(1.0 / plan_train(10000, 1000).packets_per_second, 0.00096);
}

TEST(TrainTallying, GapsAndJitter) {
  using T = std::chrono::steady_clock::time_point;
  const T t0{std::chrono::seconds(100)};
  TrainTally tally;
  tally.train_id = 4;
  EXPECT_EQ(train_stats(tally), TrainStats{});
  // A first packet has none before it to compare with, so span, gap and jitter stay 0.
  train_stats_update(tally, t0, 1000);
  EXPECT_EQ(train_stats(tally), (TrainStats{1, 0, 0, 0}));
  // Sent 1 ms apart, arrived 3 ms apart: |D| = 2 ms, jitter moves a sixteenth of the way.
  train_stats_update(tally, t0 + 3ms, 2000);
  // Sent 1 ms apart, arrived together: |D| = 1 ms.
  train_stats_update(tally, t0 + 3ms, 3000);
  auto stats = train_stats(tally);
  EXPECT_EQ(stats.received, 3u);
  EXPECT_DOUBLE_EQ(stats.span_ms, 3.0);
  EXPECT_DOUBLE_EQ(stats.max_gap_ms, 3.0);
  // Jitter starts at 0 and moves by (|D| - jitter) / 16: 2 / 16 = 0.125 ms, then 0.125 + 0.875 /
  // 16 = 0.1796875 ms.
  const double after_first = 2 * 0.0625;
  EXPECT_DOUBLE_EQ(stats.jitter_ms, after_first + (1 - after_first) * 0.0625);
  // A stamp that goes back counts as a negative difference, not a huge one.
  train_stats_update(tally, t0 + 4ms, 1000);
  // The stamp went back 2 ms while the arrival went on 1 ms, so |D| is 3 ms and the jitter about
  // 0.36 ms. Subtracting the stamps without a sign would give an enormous value.
  EXPECT_LT(train_stats(tally).jitter_ms, 1.0);
}

TEST(TrainGateTurns, OneAtATimeAndOneASecond) {
  ManualClock clock;
  TrainGate gate(1000ms, clock);
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  // The ticket holds the turn until it is destroyed; the optional lets the test end it at a chosen
  // moment.
  std::optional<TrainGate::Ticket> first(gate.enter());  // the first train never waits
  const auto first_start = clock.now();
  std::atomic<bool> second_started{false};
  std::thread second([&] {
    auto turn = gate.enter();
    note("second starts");
    second_started = true;
  });
  // However long the first train takes, the second waits for its end.
  clock.advance(2s);
  // Two seconds on the manual clock are past the spacing, so the ticket alone holds the second
  // thread back. The real sleep gives that thread time to start too early, if it could.
  std::this_thread::sleep_for(50ms);
  // Noted before the reset, since the second thread may write its own note as soon as the ticket
  // is gone.
  note("first ends");
  first.reset();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first ends", "second starts"}));

  // A third right after the second waits until a second has passed since the second started.
  const auto second_start = clock.now();
  EXPECT_GE(second_start - first_start, 1s);
  std::atomic<bool> third_started{false};
  std::thread third([&] {
    auto turn = gate.enter();
    third_started = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(999ms);
  // The loop above has seen the third thread asleep on the clock, so false means it is held back
  // and not merely late to run. At 999 ms it is one millisecond short.
  EXPECT_FALSE(third_started.load());
  clock.advance(1ms);
  third.join();
  EXPECT_TRUE(third_started.load());
}

// The initiator's end of a measurement over loopback.
class Measurement : public ::testing::Test {
 protected:
  void start(uint16_t announced_port) {
    pair_ = test::make_channel_pair();
    responder_ = std::async(std::launch::async, [this] {
      return measure_responder(*pair_.responder, "Sala",
                               {.silence = 20s, .stats_delay = 20ms, .gate = &gate_});
    });
    ASSERT_TRUE(
        send_msg(*pair_.initiator, msg::ProbeHello{std::string(kToken), announced_port, {}}));
    auto ready = control();
    auto* r = std::get_if<msg::ProbeReady>(&ready);
    ASSERT_NE(r, nullptr) << msg_debug_text(ready);
    EXPECT_EQ(r->link.kind, LinkKind::Local);
    // The responder's port is known only from ProbeReady, so send has no destination until start
    // has run.
    responder_udp_ = SocketAddress::loopback(r->udp_port);
  }
  void SetUp() override {
    auto socket = bind_udp_socket();
    ASSERT_TRUE(socket);
    udp_.emplace(std::move(*socket));
    // A datagram that never comes ends the wait after 5 seconds instead of hanging the test.
    ASSERT_TRUE(udp_->set_recv_timeout(5s));
  }
  Msg control() {
    auto received = recv_control(*pair_.initiator);
    EXPECT_TRUE(received) << received.error().chain();
    return received ? *received : Msg{msg::Unknown{}};
  }
  void send(const UdpSocket& from, ProbeKind kind, uint32_t train, uint32_t sequence,
            uint64_t stamp, const ProbeSecret& secret = kSecret, size_t length = 64) {
    // The encoder needs room for a whole header even when a shorter datagram is wanted, so the
    // buffer is never smaller than that and the cut is made when sending.
    std::vector<uint8_t> datagram(std::max(length, PROBE_HEADER_SIZE));
    encode_probe_header({secret, static_cast<uint8_t>(kind), train, sequence, stamp},
                        std::span(datagram).first<PROBE_HEADER_SIZE>());
    from.send_to(std::span(datagram).first(length), responder_udp_);
  }
  // No value means either that nothing came in time or that what came did not decode with kSecret.
  std::optional<ProbeHeader> next_datagram(const UdpSocket& on) {
    std::array<uint8_t, 2048> buffer{};
    auto got = on.recv_from(buffer);
    if (!got) return std::nullopt;
    return decode_probe_header(std::span(buffer).first(got->length), kSecret);
  }
  // Must be the last step of a test: ProbeBye makes the responder return, and a future gives its
  // result once.
  Status finish() {
    EXPECT_TRUE(send_msg(*pair_.initiator, msg::ProbeBye{}));
    return responder_.get();
  }

  // No spacing, so trains follow each other at once. The gate and the channel pair are declared
  // before responder_, whose destructor waits for the thread that uses them.
  TrainGate gate_{0ms};
  test::ChannelPair pair_;
  std::optional<UdpSocket> udp_;
  SocketAddress responder_udp_ = SocketAddress::loopback(0);
  std::future<Status> responder_;
};

TEST_F(Measurement, RoundTripsAnsweredOnlyAtTheAnnouncedPort) {
  start(udp_->local_port());
  // The path-opening datagrams arrive before any echo and must be read first, or they would be
  // taken for the replies below.
  for (int i = 0; i < 3; ++i) {
    auto opening = next_datagram(*udp_);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->kind, static_cast<uint8_t>(ProbeKind::path_opening));
  }
  // Echoes come back with train, sequence and stamp unchanged.
  for (uint32_t i = 0; i < 5; ++i) {
    const auto sent_at = std::chrono::steady_clock::now();
    send(*udp_, ProbeKind::echo_request, 9, i, 1000 + i);
    auto echo = next_datagram(*udp_);
    ASSERT_TRUE(echo);
    // Kind 2 is the reply; the rest of the header equals the request.
    EXPECT_EQ(*echo, (ProbeHeader{kSecret, 2, 9, i, 1000 + i}));
    EXPECT_GT(std::chrono::steady_clock::now() - sent_at, 0ns);
  }
  // A request with another secret is not answered; one from another port of the same computer is
  // answered at the announced port, never at its own.
  auto other = bind_udp_socket();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_recv_timeout(200ms));
  ProbeSecret wrong = kSecret;
  wrong[0] ^= 0xff;
  send(*udp_, ProbeKind::echo_request, 1, 1, 1, wrong);
  send(*udp_, ProbeKind::echo_request, 1, 2, 2, kSecret, 24);  // too short
  send(*other, ProbeKind::echo_request, 1, 3, 3);
  // Requests 1 and 2 were sent earlier, so a reply to either would be read here in place of 3.
  auto echo = next_datagram(*udp_);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->sequence, 3u) << "only the good request is answered";
  std::array<uint8_t, 2048> buffer{};
  EXPECT_FALSE(other->recv_from(buffer)) << "nothing goes to an unannounced port";
  EXPECT_TRUE(finish());
}

TEST_F(Measurement, TrainsBothWays) {
  start(udp_->local_port());
  // Initiator to responder: only packets of the announced train with the right secret count.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::ProbeTrain{5, 1000, 100, true}));
  EXPECT_EQ(control(), Msg{msg::ProbeGo{5}});
  ProbeSecret wrong = kSecret;
  wrong[3] ^= 1;
  // Sixty datagrams go out, but one of each three has both the announced train and the right
  // secret, so 20 are counted.
  for (uint32_t i = 0; i < 20; ++i) {
    send(*udp_, ProbeKind::train, 5, i, i * 1000, kSecret, 1200);
    send(*udp_, ProbeKind::train, 6, i, i * 1000, kSecret, 1200);
    send(*udp_, ProbeKind::train, 5, i, i * 1000, wrong, 1200);
  }
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::ProbeSent{5, 20}));
  auto stats = std::get<msg::ProbeStats>(control());
  EXPECT_EQ(stats.id, 5u);
  EXPECT_EQ(stats.stats.received, 20u);
  EXPECT_GE(stats.stats.span_ms, 0);
  EXPECT_GE(stats.stats.max_gap_ms, 0);

  // Responder to initiator: 200 ms at 1000 kbit/s is 21 packets of 1200 bytes, all counted sent.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::ProbeTrain{7, 1000, 200, false}));
  auto sent = std::get<msg::ProbeSent>(control());
  EXPECT_EQ(sent, (msg::ProbeSent{7, 21}));
  std::vector<uint32_t> sequences;
  std::array<uint8_t, 2048> buffer{};
  ASSERT_TRUE(udp_->set_recv_timeout(500ms));
  while (auto got = udp_->recv_from(buffer)) {
    auto header = decode_probe_header(std::span(buffer).first(got->length), kSecret);
    // This test has not read the path-opening datagrams, so they are still queued in front of the
    // train and are passed over by kind.
    if (!header || header->kind != 3) continue;
    EXPECT_EQ(got->length, 1200u);
    EXPECT_EQ(header->train_id, 7u);
    sequences.push_back(header->sequence);
    // Leaves as soon as the train is whole, without waiting for the 500 ms timeout.
    if (sequences.size() == 21) break;
  }
  ASSERT_EQ(sequences.size(), 21u);
  for (uint32_t i = 0; i < 21; ++i) EXPECT_EQ(sequences[i], i);

  // A train of no length sends nothing.
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::ProbeTrain{8, 1000, 0, false}));
  EXPECT_EQ(control(), (Msg{msg::ProbeSent{8, 0}}));
  EXPECT_TRUE(finish());
}

TEST_F(Measurement, SentCountsOnlyDatagramsThatWentOut) {
  // Port 0 is no destination: the system refuses every datagram of the train.
  start(0);
  ASSERT_TRUE(send_msg(*pair_.initiator, msg::ProbeTrain{3, 1000, 50, false}));
  // 1000 kbit/s for 50 ms plans 6 packets, yet 0 is reported. The refusals do not end the
  // measurement: finish still sees success.
  EXPECT_EQ(control(), (Msg{msg::ProbeSent{3, 0}}));
  EXPECT_TRUE(finish());
}

TEST(MeasurementRefusals, BadOpeningsEndTheMeasurement) {
  struct Case {
    std::string name;
    std::function<Status(SecureChannel&)> first;
    std::string error;
  };
  const std::vector<Case> cases{
      {"data",
       [](SecureChannel& c) {
         return send_data(c, std::vector<uint8_t>{1, 2});
       },
       "esperava mensagem de controle"},
      {"another message", [](SecureChannel& c) { return send_msg(c, msg::Ping{}); },
       "esperava ProbeHello, veio Ping"},
      {"short token",
       [](SecureChannel& c) {
         return send_msg(c, msg::ProbeHello{"DEADBEEF0123456", 9, {}});
       },
       "segredo de medição inválido"},
      {"unexpected during the measurement",
       [](SecureChannel& c) -> Status {
         // A valid hello comes first, so the responder is already measuring when the wrong message
         // arrives.
         if (auto s = send_msg(c, msg::ProbeHello{std::string(kToken), 9, {}}); !s) return s;
         return send_msg(c, msg::ProbeReady{});
       },
       "mensagem inesperada na medição: ProbeReady"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = test::make_channel_pair();
    TrainGate gate(0ms);
    auto responder = std::async(std::launch::async, [&] {
      return measure_responder(*pair.responder, "Sala", {.gate = &gate});
    });
    ASSERT_TRUE(c.first(*pair.initiator));
    // No ProbeBye is sent: the bad message alone must make the responder return, or get would keep
    // waiting.
    auto result = responder.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(LinkOfAdapter, LoopbackIsNoEthernetAndUnknownAddressesAreUnknown) {
  // start sees Local for a loopback peer, so that kind does not come from this lookup by adapter.
  EXPECT_EQ(link_info_for(Ipv4Address{{127, 0, 0, 1}}).kind, LinkKind::Unknown);
  // The address is from a range reserved for documentation, so no adapter is expected to have it,
  // and the result is a default LinkInfo.
  EXPECT_EQ(link_info_for(Ipv4Address{{203, 0, 113, 77}}), LinkInfo{});
}

}  // namespace
}  // namespace tovra::desk
