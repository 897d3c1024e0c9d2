/*
 * Checks how one datagram is sealed, opened and filtered for replays. A sealer numbers its
 * datagrams from zero and an opener with the same key and direction gives back the number and the
 * plaintext. The opener keeps no memory of what it has opened, so a separate replay window decides
 * whether a counter is new. The tests cover the byte layout, damaged and misdirected input, the
 * edges of the window and the text form of the session key.
 */
#include "desk/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>

#include "support/bytes.h"
#include "wire/noise/chachapoly.h"

namespace tovra::desk {
namespace {

using test::bytes_of;

// Builds a repeatable key whose bytes count up from the seed and wrap at 256. Neighbouring seeds
// such as 9 and 10 differ in every byte.
SessionKey key_of(uint8_t seed) {
  SessionKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::vector<uint8_t> seal_one(PacketSealer& sealer, std::string_view text) {
  auto sealed = sealer.seal(bytes_of(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed->datagram;
}

// Takes the datagram by value because opening decrypts inside the buffer, so the caller's bytes
// stay sealed and can be used again. The text is copied out because the plaintext view points into
// this local vector, which is gone after the return.
std::optional<std::string> open_one(PacketOpener& opener, std::vector<uint8_t> datagram) {
  auto opened = opener.open_in_place(datagram);
  if (!opened) return std::nullopt;
  return std::string(opened->plaintext.begin(), opened->plaintext.end());
}

TEST(Datagram, LayoutIsCounterCiphertextTagUnderTheDirectionNonce) {
  // Direction 0 makes the nonce [0,0,0,0, counter big-endian], which is the Noise nonce of the
  // byte-swapped counter: an independent check of the layout through the Noise cipher.
  const SessionKey key = key_of(7);
  PacketSealer sealer(key, direction::desk_host_to_viewer);
  // Uses up counter 0, so the datagram compared below carries counter 1. With zero, a wrong byte
  // order would go unnoticed.
  seal_one(sealer, "first");
  auto second = seal_one(sealer, "\x01 second datagram");
  ASSERT_EQ(second.size(), 17u + DATAGRAM_OVERHEAD);
  EXPECT_EQ(test::to_hex(std::span(second).first(8)), "0000000000000001");

  noise::ChaChaPoly reference;
  std::vector<uint8_t> expected(17 + TAG_LEN);
  auto plain = bytes_of("\x01 second datagram");
  // Noise writes the counter little-endian after four zero bytes. Swapping 1 gives
  // 0x0100000000000000, whose little-endian bytes are seven zeros and a 1, the same as the
  // big-endian counter in the datagram.
  ASSERT_TRUE(reference.encrypt(key, std::byteswap(uint64_t{1}), {}, plain, expected).has_value());
  EXPECT_EQ(test::to_hex(std::span(second).subspan(8)), test::to_hex(expected));
}

TEST(Datagram, CountersStartAtZeroAndNeverRepeat) {
  PacketSealer sealer(key_of(1), direction::desk_host_to_viewer);
  PacketOpener opener(key_of(1), direction::desk_host_to_viewer);
  std::set<uint64_t> seen;
  for (uint64_t i = 0; i < 50; ++i) {
    auto datagram = seal_one(sealer, "x");
    auto opened = opener.open_in_place(datagram);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->counter, i);
    // The insert reports false for a value already in the set, so a repeated counter fails here.
    EXPECT_TRUE(seen.insert(opened->counter).second);
  }
}

TEST(Datagram, SealsAndOpensInPlace) {
  PacketSealer sealer(key_of(3), direction::desk_viewer_to_host);
  PacketOpener opener(key_of(3), direction::desk_viewer_to_host);
  std::array<uint8_t, RECEIVE_BUFFER_LEN> buffer{};
  const auto body = bytes_of("\x03report-ish body");
  // The body is placed after the space for the counter, and the tag goes behind it, so sealing
  // needs no second buffer.
  std::copy(body.begin(), body.end(), buffer.begin() + COUNTER_LEN);
  auto counter = sealer.seal_in_place(buffer, body.size());
  ASSERT_TRUE(counter.has_value());
  // The span is cut to the sealed length because the rest of the receive buffer is not part of the
  // datagram.
  auto opened = opener.open_in_place(std::span(buffer).first(body.size() + DATAGRAM_OVERHEAD));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->counter, *counter);
  EXPECT_EQ(opened->plaintext.data(), buffer.data() + COUNTER_LEN);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), opened->plaintext.begin()));

  std::array<uint8_t, 30> small{};
  // Seven bytes of body need 8 for the counter and 16 for the tag, 31 in all, one more than this
  // buffer has.
  EXPECT_FALSE(sealer.seal_in_place(small, 7).has_value());
  EXPECT_EQ(sealer.seal_in_place(small, 7).error().message(), "cifra em memória");
}

// Every way a datagram can be damaged, forged or misdirected: none opens.
TEST(Datagram, DamagedReflectedAndForeignDatagramsDoNotOpen) {
  const SessionKey key = key_of(9);
  PacketSealer host(key, direction::desk_host_to_viewer);
  auto good = seal_one(host, "\x01payload of a fragment");
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    uint8_t opener_direction;
    SessionKey opener_key;
  };
  // Copies the good datagram and changes one bit. Bytes 0 to 7 are the counter, the ciphertext
  // starts at 8 and the tag fills the last 16 bytes.
  auto flipped = [&](size_t at) {
    auto copy = good;
    copy[at] ^= 0x01;
    return copy;
  };
  auto cut = [&](size_t length) {
    return std::vector<uint8_t>(good.begin(), good.begin() + length);
  };
  std::vector<Case> cases = {
      {"seven bytes", cut(7), 0, key},
      {"counter and a body shorter than the tag", cut(8 + 15), 0, key},
      {"counter and a tag but no body", cut(8 + 16), 0, key},
      {"truncated by one byte", cut(good.size() - 1), 0, key},
      {"first counter byte flipped", flipped(0), 0, key},
      {"last counter byte flipped", flipped(7), 0, key},
      {"ciphertext byte flipped", flipped(9), 0, key},
      {"tag byte flipped", flipped(good.size() - 1), 0, key},
      {"reflected to its sender (other direction)", good, 1, key},
      {"another session's key", good, 0, key_of(10)},
  };
  for (auto& c : cases) {
    PacketOpener opener(c.opener_key, c.opener_direction);
    EXPECT_FALSE(open_one(opener, c.datagram).has_value()) << c.name;
  }
  // The untouched datagram must still open, otherwise the refusals above could come from a bad
  // sample.
  PacketOpener opener(key, 0);
  EXPECT_EQ(open_one(opener, good), "\x01payload of a fragment");
}

// The tag is valid here, yet the opener refuses: a datagram needs at least one byte of plaintext,
// even from a holder of the key.
TEST(Datagram, AnAuthenticEmptyPlaintextIsDropped) {
  PacketSealer sealer(key_of(4), 0);
  PacketOpener opener(key_of(4), 0);
  auto empty = sealer.seal({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->datagram.size(), DATAGRAM_OVERHEAD);
  EXPECT_FALSE(open_one(opener, empty->datagram).has_value());
}

TEST(Datagram, TheSameDatagramOpensTwiceAndTheReplayWindowTakesItOnce) {
  PacketSealer sealer(key_of(5), 0);
  PacketOpener opener(key_of(5), 0);
  ReplayWindow window;
  auto datagram = seal_one(sealer, "\x04");
  for (int round = 0; round < 2; ++round) {
    // A new copy for each round, since opening overwrites the ciphertext and the second round
    // would otherwise fail for the wrong reason.
    auto copy = datagram;
    auto opened = opener.open_in_place(copy);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->counter, 0u);
    EXPECT_EQ(window.accept(opened->counter), round == 0);
  }
}

// The window spans the highest accepted counter and the W - 1 before it. With W as the highest, 1
// is still accepted once and 0 is refused. After a jump to 3 + 5W the oldest acceptable counter is
// 3 + 4W + 1. Counters 7 and 7 + W are exactly one window apart, so the mark left by the first
// must not make the second look repeated.
TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrderWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const uint64_t W = ReplayWindow::WINDOW;
  std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"repeat of the highest", {{5, true}, {5, false}}},
      {"late arrival fills a gap once", {{1, true}, {4, true}, {2, true}, {3, true}, {2, false}}},
      {"first counter need not be zero", {{1000, true}, {999, true}, {999, false}}},
      {"last counter inside the window", {{W, true}, {1, true}, {1, false}}},
      {"counter just behind the window", {{W, true}, {0, false}}},
      {"jump beyond the window forgets everything older",
       {{3, true}, {3 + 5 * W, true}, {3, false}, {3 + 4 * W + 1, true}}},
      {"a slot reused after the window moved is fresh again",
       {{7, true}, {7 + W, true}, {7 + W, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty window, so the highest counter of one case cannot reject
    // those of the next.
    ReplayWindow window;
    for (const auto& step : c.steps) {
      EXPECT_EQ(window.accept(step.counter), step.accepted) << c.name << " at " << step.counter;
    }
  }
}

TEST(SessionKey, FreshKeysDifferAndTravelAsLowerCaseHex) {
  auto a = fresh_session_key();
  auto b = fresh_session_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string text = session_key_hex(*a);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(parse_session_key(text), *a);
  // The parser wants exactly 64 digits: 62 and 66 are refused. The last text has the right length,
  // so only its final letter can be the cause.
  EXPECT_FALSE(parse_session_key(text.substr(0, 62)).has_value());
  EXPECT_FALSE(parse_session_key(text + "00").has_value());
  EXPECT_FALSE(parse_session_key(std::string(63, 'a') + "g").has_value());
}

}  // namespace
}  // namespace tovra::desk
