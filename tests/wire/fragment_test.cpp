// Messages as fragments: how a sender cuts them, what a receiver accepts, and what bounds a peer
// that misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "support/channel_peer.h"
#include "wire/channel.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// Makes test data whose byte i is i * 31 + seed + i / 251, cut to 8 bits. The last term breaks the
// 256-byte cycle the first would have: with seed 0, byte 0 is 0 but byte 256 is 1, so data shifted
// by a whole cycle does not compare equal.
std::vector<uint8_t> pattern_bytes(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
  return bytes;
}

// One fragment as seen after decryption: its two leading bytes, and the length of what follows
// them.
struct Fragment {
  uint8_t kind;
  uint8_t more;
  size_t piece;
  bool operator==(const Fragment&) const = default;
};

// Lets a failed comparison print readable values. The casts matter, as a uint8_t would be written
// as a character.
std::ostream& operator<<(std::ostream& out, const Fragment& f) {
  return out << "{" << int(f.kind) << "," << int(f.more) << "," << f.piece << "}";
}

TEST(SendFragmented, CutsMessagesAtSixtyThousandBytes) {
  struct Case {
    const char* scenario;
    size_t size;
    std::vector<Fragment> fragments;
  };
  // An empty message still takes one fragment, or the receiver would never learn of it. At 120000
  // bytes the second full piece itself carries more 0, with no empty fragment after it.
  const Case cases[] = {
      {"empty", 0, {{2, 0, 0}}},
      {"one byte", 1, {{2, 0, 1}}},
      {"exactly one piece", 60000, {{2, 0, 60000}}},
      {"one byte over", 60001, {{2, 1, 60000}, {2, 0, 1}}},
      {"two whole pieces", 120000, {{2, 1, 60000}, {2, 0, 60000}}},
  };
  // Shared by all cases, so a fragment left over from one would turn up in the next.
  test::RawPair pair = test::make_raw_pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto message = pattern_bytes(c.size);
    // Sending and reading take turns on this thread, so the whole message has to fit in the socket
    // buffers.
    ASSERT_TRUE(send_data(*pair.channel, message));
    std::vector<Fragment> seen;
    std::vector<uint8_t> joined;
    for (;;) {
      auto plain = pair.peer->recv_fragment();
      ASSERT_TRUE(plain) << plain.error().chain();
      // The plaintext is kind, more, then the payload, hence the 2 taken off the size.
      seen.push_back({(*plain)[0], (*plain)[1], plain->size() - 2});
      joined.insert(joined.end(), plain->begin() + 2, plain->end());
      if ((*plain)[1] == 0) break;
    }
    EXPECT_EQ(seen, c.fragments);
    EXPECT_EQ(joined, message);
  }
}

// What a receiver makes of fragments as a peer may send them.
TEST(RecvFragmented, AcceptsAndRefusesAsTheFragmentsSay) {
  struct Sent {
    uint8_t kind;
    uint8_t more;
    size_t piece;
  };
  struct Case {
    const char* scenario;
    std::vector<Sent> fragments;
    const char* error;  // nullptr: the message arrives
    uint8_t kind;
    size_t size;
  };
  // Only a more byte of exactly 1 announces another fragment; 2 ends the message as 0 does. The
  // kinds of earlier fragments are dropped, so 2, 2, 1 arrives as kind 1 with all 30 bytes.
  const Case cases[] = {
      {"small pieces of any length", {{2, 1, 7}, {2, 1, 1}, {2, 0, 3}}, nullptr, 2, 11},
      {"more byte 2 ends the message", {{2, 2, 5}}, nullptr, 2, 5},
      {"only the last kind counts", {{2, 1, 10}, {2, 1, 10}, {1, 0, 10}}, nullptr, 1, 30},
      {"last kind 3 is kept for the caller", {{1, 1, 10}, {3, 0, 10}}, nullptr, 3, 20},
      {"empty message", {{2, 0, 0}}, nullptr, 2, 0},
  };
  test::RawPair pair = test::make_raw_pair();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::vector<uint8_t> expected;
    for (const Sent& s : c.fragments) {
      // Seeded with the bytes queued so far, so the pieces differ in content: those of 7, 1 and 3
      // bytes get seeds 0, 7 and 8. A piece joined in the wrong order would show.
      auto piece = pattern_bytes(s.piece, static_cast<uint8_t>(expected.size()));
      expected.insert(expected.end(), piece.begin(), piece.end());
      ASSERT_TRUE(pair.peer->send_fragment(s.kind, s.more, piece));
    }
    auto message = recv_fragmented(*pair.channel);
    ASSERT_TRUE(message) << message.error().chain();
    EXPECT_EQ(message->kind, c.kind);
    EXPECT_EQ(message->bytes.size(), c.size);
    EXPECT_EQ(message->bytes, expected);
  }
}

TEST(RecvFragmented, BrokenFragmentsFail) {
  struct Case {
    const char* scenario;
    std::function<Status(test::RawPeer&)> send;
    const char* error;
  };
  // The first two go out through write_frame without being sealed, so they fail at decryption. The
  // last two are sealed properly and do open, but hold fewer than the two leading bytes a fragment
  // needs.
  const Case cases[] = {
      {"zero-length frame", [](test::RawPeer& p) { return write_frame(p.socket(), {}); },
       "decifragem falhou"},
      {"frame shorter than the tag",
       [](test::RawPeer& p) { return write_frame(p.socket(), std::vector<uint8_t>(15, 1)); },
       "decifragem falhou"},
      {"one-byte fragment", [](test::RawPeer& p) { return p.send_sealed(std::vector<uint8_t>{2}); },
       "fragmento inválido"},
      {"empty fragment", [](test::RawPeer& p) { return p.send_sealed({}); }, "fragmento inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A new pair for each case, so a broken frame cannot affect the case after it.
    test::RawPair pair = test::make_raw_pair();
    ASSERT_TRUE(c.send(*pair.peer));
    auto message = recv_fragmented(*pair.channel);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().message(), c.error);
  }
}

TEST(RecvFragmented, TamperedFrameFails) {
  test::RawPair pair = test::make_raw_pair();
  auto other = test::make_raw_pair();
  // A frame sealed for another connection does not open here.
  ASSERT_TRUE(send_data(*other.channel, std::vector<uint8_t>{1, 2, 3}));
  // Read straight from the socket, so the frame is still sealed when it is passed on. Its framing
  // is intact, which leaves decryption as the step that must fail.
  auto frame = read_frame(other.peer->socket());
  ASSERT_TRUE(frame);
  ASSERT_TRUE(write_frame(pair.peer->socket(), *frame));
  auto message = recv_fragmented(*pair.channel);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "decifragem falhou");
}

// The largest message arrives whole; one byte more is refused. Whatever arrives, the receiver never
// reserves more than the limit.
TEST(RecvFragmented, MessageLimitIsEightMebibytes) {
  struct Case {
    const char* scenario;
    size_t size;
    size_t piece;
    bool accepted;
  };
  // The odd pieces are 65517 bytes, longer than the 60000 at which send_data cuts: the receiver
  // takes longer pieces than its own sender makes.
  const Case cases[] = {
      {"exactly the limit", MAX_MESSAGE, MAX_CHUNK, true},
      {"exactly the limit in odd pieces", MAX_MESSAGE, 65535 - 18, true},
      {"one byte more", MAX_MESSAGE + 1, MAX_CHUNK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::RawPair pair = test::make_raw_pair();
    const auto message = pattern_bytes(c.size);
    // Runs on its own thread because a message this large can fill the socket buffers, and the
    // sender would then wait for a reader that had not started.
    auto sender = std::async(std::launch::async, [&] {
      for (size_t offset = 0; offset < message.size(); offset += c.piece) {
        const size_t piece = std::min(c.piece, message.size() - offset);
        // Stays 1 until the piece that reaches the end of the message.
        const uint8_t more = offset + piece < message.size() ? 1 : 0;
        auto sent = pair.peer->send_fragment(2, more, std::span(message).subspan(offset, piece));
        if (!sent) return false;
      }
      return true;
    });
    auto received = recv_fragmented(*pair.channel);
    // True for the refused case as well: only the last fragment takes the total past the limit, so
    // everything before it has been read by then.
    EXPECT_TRUE(sender.get());
    if (c.accepted) {
      ASSERT_TRUE(received) << received.error().chain();
      EXPECT_EQ(received->bytes, message);
      // A vector that grows by doubling could end up with more capacity than the limit even when
      // its size is within it.
      EXPECT_LE(received->bytes.capacity(), MAX_MESSAGE);
    } else {
      ASSERT_FALSE(received);
      EXPECT_EQ(received.error().message(), "mensagem grande demais");
    }
  }
}

TEST(RecvFragmented, ChannelSendsAndReceivesTheLimitBothWaysAtOnce) {
  test::ChannelPair pair = test::make_channel_pair();
  // Different seeds, so an end that got its own message back would fail the comparison.
  const auto from_initiator = pattern_bytes(MAX_MESSAGE, 1);
  const auto from_responder = pattern_bytes(MAX_MESSAGE, 2);
  // Both ends send while both receive: a send never waits for the other end's send.
  auto initiator_sends =
      std::async(std::launch::async, [&] { return send_data(*pair.initiator, from_initiator); });
  auto responder_sends =
      std::async(std::launch::async, [&] { return send_data(*pair.responder, from_responder); });
  // The initiator's receive starts only after this one is complete. Until then the responder's
  // send may be stuck on full buffers, and its receive has to go on all the same.
  auto at_responder = recv_fragmented(*pair.responder);
  auto at_initiator = recv_fragmented(*pair.initiator);
  ASSERT_TRUE(initiator_sends.get());
  ASSERT_TRUE(responder_sends.get());
  ASSERT_TRUE(at_responder && at_initiator);
  EXPECT_EQ(at_responder->bytes, from_initiator);
  EXPECT_EQ(at_initiator->bytes, from_responder);
}

TEST(SendFragmented, MessagesFromManyThreadsArriveWhole) {
  test::ChannelPair pair = test::make_channel_pair();
  constexpr int threads = 4;
  constexpr int per_thread = 6;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Sizes that span several fragments, so interleaving would show.
        auto message =
            pattern_bytes(70000 + 20000 * static_cast<size_t>(i), static_cast<uint8_t>(t));
        // The first two bytes name the thread and its message number, from which the receiver
        // rebuilds the expected content.
        message[0] = static_cast<uint8_t>(t);
        message[1] = static_cast<uint8_t>(i);
        EXPECT_TRUE(send_data(*pair.initiator, message));
      }
    });
  }
  // The number expected next from each thread. Messages of different threads may arrive in any
  // order, but those of one thread must keep theirs.
  std::vector<int> next(threads, 0);
  for (int n = 0; n < threads * per_thread; ++n) {
    auto message = recv_fragmented(*pair.responder);
    ASSERT_TRUE(message) << message.error().chain();
    const int t = message->bytes[0];
    const int i = message->bytes[1];
    // Checked before t is used as an index into next.
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++);
    auto expected = pattern_bytes(70000 + 20000 * static_cast<size_t>(i), static_cast<uint8_t>(t));
    expected[0] = static_cast<uint8_t>(t);
    expected[1] = static_cast<uint8_t>(i);
    EXPECT_EQ(message->bytes, expected);
  }
  for (auto& s : senders) s.join();
}

TEST(ShutdownChannel, WakesABlockedReaderAndFailsLaterSends) {
  test::ChannelPair pair = test::make_channel_pair();
  auto reader = std::async(std::launch::async, [&] { return recv_fragmented(*pair.responder); });
  // May run before the reader has begun to wait or after; the receive must end as closed either
  // way.
  shutdown_channel(*pair.responder);
  auto received = reader.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::closed);
  // Has to come back as an error: a SIGPIPE raised by the write would by default end the whole
  // test process.
  auto sent = send_data(*pair.responder, std::vector<uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message() == std::strerror(EPIPE) ||
              sent.error().message() == std::strerror(ECONNRESET))
      << sent.error().message();
  // The other end sees the stream end.
  EXPECT_EQ(recv_fragmented(*pair.initiator).error().kind(), ErrorKind::closed);
}

TEST(SetRecvTimeout, WholeMillisecondsRoundedUpAndCapped) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    const char* scenario;
    seconds whole;
    nanoseconds fraction;
    uint32_t millis;
  };
  // Any fraction of a millisecond rounds up, so 1000001 ns gives 2 and a tiny time-out does not
  // turn into 0. The cap is the largest uint32_t, reached at 4294967.295 seconds. Seconds and
  // fraction are passed apart because 2^40 seconds would overflow a 64-bit count of nanoseconds.
  const Case cases[] = {
      {"one nanosecond", 0s, 1ns, 1},
      {"nothing", 0s, 0ns, 0},
      {"negative", -1s, 0ns, 0},
      {"a millisecond and a bit", 0s, 1000001ns, 2},
      {"twenty seconds", 20s, 0ns, 20000},
      {"just under the cap", 4294967s, 294000000ns, 4294967294u},
      {"the cap itself", 4294967s, 295000000ns, 4294967295u},
      {"2^40 seconds", seconds(int64_t{1} << 40), 0ns, 4294967295u},
      {"largest seconds", seconds::max(), 999999999ns, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(timeout_millis(c.whole, c.fraction), c.millis);
  }
}

TEST(SetRecvTimeout, ZeroKeepsThePreviousTimeOut) {
  test::ChannelPair pair = test::make_channel_pair();
  // The time-out that must still hold after the refused call, and that ends the receive.
  set_recv_timeout(*pair.responder, 30ms);
  // Refused: were it applied, 0 would mean no time-out and the receive below would never end.
  set_recv_timeout(*pair.responder, 0ns);
  auto received = recv_fragmented(*pair.responder);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::timed_out);
}

// A peer that stops in the middle of a message costs its own connection only: the receive ends at
// the receive time-out (long before the whole message's limit) with nothing kept, and sends on
// the same channel go on meanwhile.
TEST(RecvFragmented, PeerStoppingMidMessageTimesOut) {
  test::RawPair pair = test::make_raw_pair();
  set_recv_timeout(*pair.channel, 100ms);
  // The more byte of 1 promises another fragment, which never comes.
  ASSERT_TRUE(pair.peer->send_fragment(2, 1, pattern_bytes(MAX_CHUNK)));
  // On its own thread, so that the send below can run while this receive is waiting.
  auto reader = std::async(std::launch::async, [&] { return recv_fragmented(*pair.channel); });
  ASSERT_TRUE(send_data(*pair.channel, std::vector<uint8_t>{9, 9}));
  auto answer = pair.peer->recv_fragment();
  ASSERT_TRUE(answer);
  // Kind 2, nothing more to come, then the two bytes sent.
  EXPECT_EQ(*answer, (std::vector<uint8_t>{2, 0, 9, 9}));
  auto received = reader.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(received.error().message(), "prazo da conexão esgotado");
}

// A peer that stops reading makes a send fail at the send time-out instead of holding the send
// lock, and every thread queued behind it, for ever.
TEST(SendFragmented, PeerThatStopsReadingFailsTheSend) {
  test::RawPair pair = test::make_raw_pair();
  set_send_timeout(*pair.channel, 100ms);
  // 1 MiB a message, so the 256 rounds below offer up to 256 MiB. The bound makes the test fail,
  // not loop for ever, if sends keep succeeding.
  const auto chunk = pattern_bytes(1 << 20);
  // A default Status has to count as success, or the loop would stop before its first send.
  Status sent;
  // Loopback buffers take a few MiB before the writer blocks.
  for (int i = 0; i < 256 && sent; ++i) sent = send_data(*pair.channel, chunk);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace tovra
