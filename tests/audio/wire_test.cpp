/*
 * Seals audio packets with one key and direction, opens them with another opener, and checks which
 * ones come back and with what fields. Most cases run in two stages: a PacketSealer turns a
 * plaintext into a datagram, then a PacketOpener built from the key and direction under test
 * authenticates and parses it. A bare opener keeps no memory of what it has seen, so the tests of
 * repeats go through AudioFlowReceiver and ListenerDatagrams, which do. Each sealer carries its
 * own counter, so the order of sealing fixes the counter in each datagram.
 */
#include "audio/wire.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tovra {
namespace {

using desk::PacketOpener;
using desk::PacketSealer;
using desk::SessionKey;
namespace direction = desk::direction;

// Fills the key with consecutive values, so test_key(1) and test_key(2) differ in every byte while
// two calls with the same argument give equal keys for the two ends.
SessionKey test_key(uint8_t first = 1) {
  SessionKey key;
  std::iota(key.begin(), key.end(), first);
  return key;
}

// Each call uses up the sealer's next counter. A failure to seal is recorded and an empty datagram
// returned, so the calling test goes on and fails at its own checks.
std::vector<uint8_t> sealed(PacketSealer& sealer, const AudioPacket& packet) {
  auto datagram = seal_audio_packet(sealer, packet);
  EXPECT_TRUE(datagram);
  return datagram.value_or(std::vector<uint8_t>{});
}

// A plaintext sealed as it stands, whatever it holds.
std::vector<uint8_t> sealed_raw(PacketSealer& sealer, std::vector<uint8_t> plaintext) {
  // Skips encode_audio_packet, so malformed lengths and unknown kinds still get valid
  // authentication and only the parsing can reject them.
  auto result = sealer.seal(plaintext);
  EXPECT_TRUE(result);
  return result ? result->datagram : std::vector<uint8_t>{};
}

// Reads the first eight bytes as a big-endian number: bytes 0, 0, 0, 0, 0, 0, 1, 2 give 258. The
// datagram must hold at least eight bytes, as nothing here checks its length.
uint64_t counter_of(const std::vector<uint8_t>& datagram) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | datagram[i];
  return value;
}

TEST(AudioDatagrams, PlaintextLayoutsAndSealedLengths) {
  const std::vector<uint8_t> opus{0xAA, 0xBB, 0xCC};
  struct Case {
    const char* scenario;
    AudioPacket packet;
    std::vector<uint8_t> plaintext;
  };
  // The kind byte comes first, then big-endian fields with no padding. The field bytes are mostly
  // distinct, so a swapped field or byte order shows up: seq 0x01020304 must appear as 1, 2, 3, 4.
  const Case cases[] = {
      {"frame",
       AudioFramePacket{.seq = 0x01020304, .ts = 0x1112131415161718, .opus = opus},
       {1, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xAA, 0xBB, 0xCC}},
      {"probe", TimeProbe{.t = 0x0102030405060708}, {2, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"echo",
       TimeEcho{.t = 1, .t_peer = 0xFF00000000000002},
       {3, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 2}},
      {"knock", AudioKnock{}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(encode_audio_packet(c.packet), c.plaintext);
    PacketSealer sealer(test_key(), direction::audio_sender_to_listener);
    std::vector<uint8_t> datagram = sealed(sealer, c.packet);
    // Sealing adds 24 bytes: the eight-byte counter in front and sixteen more for authentication.
    // The one-byte knock thus becomes 25 bytes.
    EXPECT_EQ(datagram.size(), c.plaintext.size() + 24);
    PacketOpener opener(test_key(), direction::audio_sender_to_listener);
    auto back = open_audio_packet(opener, datagram);
    ASSERT_TRUE(back);
    // Encoding the opened packet again compares all its fields at once, whichever alternative the
    // variant holds.
    EXPECT_EQ(encode_audio_packet(*back), c.plaintext);
  }
}

TEST(AudioDatagrams, PlaintextsThatOpenAndThatDoNot) {
  struct Case {
    const char* scenario;
    std::vector<uint8_t> plaintext;
    bool opens;
  };
  // Minimum lengths are 13 for a frame (1 + 4 + 8), 9 for a probe (1 + 8) and 17 for an echo (1 +
  // 8 + 8); one byte less fails. Extra bytes after a probe or knock are ignored. The kind 0 and
  // kind 5 rows are 17 bytes long, enough for any known kind, so their length cannot be the cause
  // of the refusal.
  const Case cases[] = {
      {"frame of exactly 13 bytes: an empty Opus packet",
       {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 7},
       true},
      {"frame of 12 bytes", {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, false},
      {"probe of 8 bytes", {2, 0, 0, 0, 0, 0, 0, 0}, false},
      {"probe with bytes beyond its field", {2, 0, 0, 0, 0, 0, 0, 0, 5, 0xEE, 0xEE}, true},
      {"echo of 16 bytes", {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"knock with bytes after it", {4, 1, 2, 3}, true},
      {"kind 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"kind 5 authenticates but is no packet",
       {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"empty plaintext", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    PacketSealer sealer(test_key(), direction::audio_sender_to_listener);
    std::vector<uint8_t> datagram = sealed_raw(sealer, c.plaintext);
    PacketOpener opener(test_key(), direction::audio_sender_to_listener);
    auto packet = open_audio_packet(opener, datagram);
    EXPECT_EQ(packet.has_value(), c.opens);
  }
  // The table only tells whether a packet opens; here the shortest frame is opened again to check
  // its values, with seq 9 and ts 7 in the last byte of their fields.
  PacketSealer sealer(test_key(), direction::audio_sender_to_listener);
  auto datagram = sealed_raw(sealer, {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 7});
  PacketOpener opener(test_key(), direction::audio_sender_to_listener);
  auto frame = open_audio_packet(opener, datagram);
  ASSERT_TRUE(frame);
  const auto& f = std::get<AudioFramePacket>(*frame);
  EXPECT_EQ(f.seq, 9u);
  EXPECT_EQ(f.ts, 7u);
  EXPECT_TRUE(f.opus.empty());
}

TEST(AudioDatagrams, CountersStartAtZeroAndGrowByOne) {
  // One sequence runs across packet kinds: the knock takes 0 and the probes after it 1 and 2.
  PacketSealer sealer(test_key(), direction::audio_listener_to_sender);
  EXPECT_EQ(counter_of(sealed(sealer, AudioKnock{})), 0u);
  EXPECT_EQ(counter_of(sealed(sealer, TimeProbe{.t = 5})), 1u);
  EXPECT_EQ(counter_of(sealed(sealer, TimeProbe{.t = 6})), 2u);
}

TEST(AudioDatagrams, EveryChangedBitAndEveryOtherDirectionOrKeyFailsToOpen) {
  const std::vector<uint8_t> opus(20, 0x5A);
  PacketSealer sealer(test_key(), direction::audio_sender_to_listener);
  const std::vector<uint8_t> datagram =
      sealed(sealer, AudioFramePacket{.seq = 3, .ts = 99, .opus = opus});
  // The frame is 57 bytes long (33 of plaintext and 24 added), so 456 single-bit changes are
  // tried. They include the counter in the first eight bytes, which is therefore covered by
  // authentication too.
  for (size_t byte = 0; byte < datagram.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> changed = datagram;
      changed[byte] ^= static_cast<uint8_t>(1 << bit);
      PacketOpener opener(test_key(), direction::audio_sender_to_listener);
      ASSERT_FALSE(open_audio_packet(opener, changed)) << "byte " << byte << " bit " << bit;
    }
  }
  struct Case {
    const char* scenario;
    uint8_t sealed_with;
    SessionKey open_key;
    uint8_t opened_with;
  };
  // The first three rows keep the key and change the direction; the last keeps the direction and
  // changes the key. Together they show that both take part in authentication.
  const Case cases[] = {
      {"listener's knock at the listener's frame opener", direction::audio_listener_to_sender,
       test_key(), direction::audio_sender_to_listener},
      {"listener's knock at the listener's echo opener", direction::audio_listener_to_sender,
       test_key(), direction::audio_time_echo},
      {"sender's frame at the sender's probe opener", direction::audio_sender_to_listener,
       test_key(), direction::audio_listener_to_sender},
      {"another session's key", direction::audio_sender_to_listener, test_key(2),
       direction::audio_sender_to_listener},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    PacketSealer other(test_key(), c.sealed_with);
    // A knock parses under any direction when it authenticates, so a refusal here comes from the
    // key or direction and not from the packet's kind.
    std::vector<uint8_t> d = sealed(other, AudioKnock{});
    PacketOpener opener(c.open_key, c.opened_with);
    EXPECT_FALSE(open_audio_packet(opener, d));
  }
  // Cuts of a valid datagram at the edges: nothing, one byte short of the counter, the counter
  // alone, and one byte short of the 24 that sealing adds.
  for (size_t length : {0, 7, 8, 23}) {
    std::vector<uint8_t> short_datagram(datagram.begin(), datagram.begin() + length);
    PacketOpener opener(test_key(), direction::audio_sender_to_listener);
    EXPECT_FALSE(open_audio_packet(opener, short_datagram)) << length;
  }
}

// Without a window the same datagram opens as often as it arrives; a flow's receiver takes each
// counter once, in any order.
TEST(AudioDatagrams, ReceiversTakeEachDatagramOnce) {
  PacketSealer sealer(test_key(), direction::audio_listener_to_sender);
  std::vector<std::vector<uint8_t>> probes;
  // Probe t is sealed with counter t, so an index into the list names both the counter and the
  // value expected back.
  for (uint64_t t = 0; t < 4; ++t) probes.push_back(sealed(sealer, TimeProbe{.t = t}));

  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> copy = probes[0];
    PacketOpener opener(test_key(), direction::audio_listener_to_sender);
    EXPECT_TRUE(open_audio_packet(opener, copy));
  }

  AudioFlowReceiver receiver(test_key(), direction::audio_listener_to_sender);
  struct Step {
    size_t probe;
    bool taken;
  };
  // Probe 0 is taken after probe 1, and probe 2 after probe 3, so a late counter still counts as
  // new. The repeats of 1, 0 and 3 are refused, even when other datagrams came in between.
  const Step steps[] = {{1, true},  {1, false}, {0, true}, {3, true},
                        {0, false}, {2, true},  {3, false}};
  for (const Step& s : steps) {
    std::vector<uint8_t> copy = probes[s.probe];
    auto packet = receiver.receive(copy);
    ASSERT_EQ(packet.has_value(), s.taken) << "probe " << s.probe;
    if (packet) {
      EXPECT_EQ(std::get<TimeProbe>(*packet).t, s.probe);
    }
  }
}

TEST(AudioDatagrams, ListenerOpensFramesAndEchoesFromOneBufferOnce) {
  // Three sealers each start at counter 0, so the frame and the echo carry the same counter. Both
  // must be accepted below, which needs separate tracking of seen counters for the two directions.
  PacketSealer frames(test_key(), direction::audio_sender_to_listener);
  PacketSealer echoes(test_key(), direction::audio_time_echo);
  PacketSealer knocks(test_key(), direction::audio_listener_to_sender);
  const std::vector<uint8_t> opus{1, 2, 3};
  const std::vector<uint8_t> frame =
      sealed(frames, AudioFramePacket{.seq = 7, .ts = 70, .opus = opus});
  const std::vector<uint8_t> echo = sealed(echoes, TimeEcho{.t = 5, .t_peer = 500});
  const std::vector<uint8_t> reflected = sealed(knocks, AudioKnock{});

  ListenerDatagrams listener(test_key());
  std::array<uint8_t, desk::RECEIVE_BUFFER_LEN> buffer{};
  // Fills the buffer with 0xEE before copying, so bytes beyond the datagram are junk and a
  // listener that ignored the given length would fail to authenticate.
  auto receive = [&](const std::vector<uint8_t>& datagram) {
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    return listener.open_audio_packet_either(buffer, datagram.size());
  };
  auto got_frame = receive(frame);
  ASSERT_TRUE(got_frame);
  const auto& f = std::get<AudioFramePacket>(*got_frame);
  EXPECT_EQ(f.seq, 7u);
  EXPECT_EQ(f.ts, 70u);
  EXPECT_EQ(std::vector<uint8_t>(f.opus.begin(), f.opus.end()), opus);
  // The echo first fails as a frame; it still opens as an echo.
  auto got_echo = receive(echo);
  ASSERT_TRUE(got_echo);
  EXPECT_EQ(std::get<TimeEcho>(*got_echo), (TimeEcho{.t = 5, .t_peer = 500}));
  // Same key, but sealed in the listener's own sending direction, so it opens neither as a frame
  // nor as an echo. The two repeats after it are refused because their counters were already
  // taken.
  EXPECT_FALSE(receive(reflected));
  EXPECT_FALSE(receive(frame));
  EXPECT_FALSE(receive(echo));
}

}  // namespace
}  // namespace tovra
