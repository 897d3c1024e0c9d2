// Signs of life of a daemon session, on the test's clock, with a peer driven by hand so that a
// message can arrive piece by piece, as it does over a slow link.
#include "daemon/liveness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string_view>

#include "daemon/daemon_fixture.h"
#include "support/channel_peer.h"

namespace tovra::test {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class Liveness : public DaemonFixture {
 protected:
  void SetUp() override {
    options.clock = &clock;
    DaemonServices services;
    services.end_silent_control = [ends = silent_ends](const std::shared_ptr<DaemonState>&,
                                                       const std::shared_ptr<SecureChannel>&) {
      ++*ends;
      return false;
    };
    state = make_state(local, 0, std::move(services), options);
    note_session_start(*state, pair.channel);
  }

  // Waits until the session's reader has taken every byte written so far.
  void wait_read(uint64_t written) {
    ASSERT_TRUE(eventually([&] { return received_bytes(*pair.channel) >= start + written; }))
        << "the reader took " << received_bytes(*pair.channel) - start << " of " << written;
  }

  // A check after the silence limit and a millisecond more: whether it found the session silent.
  bool silent_after_the_limit() {
    clock.advance(options.silence_limit + std::chrono::milliseconds(1));
    liveness_pass(state);
    return peer_silent(*state, pair.channel->peer_id());
  }

  Device local{"Escritório"};
  ManualClock clock;
  DaemonOptions options = test_options();
  std::shared_ptr<std::atomic<int>> silent_ends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DaemonState> state;
  RawPair pair = make_raw_pair();
  const uint64_t start = received_bytes(*pair.channel);
};

// One message takes longer than the silence limit to arrive whole: each piece of it that arrives
// meanwhile, a whole fragment or only part of a frame, keeps the session from falling silent. Only
// a limit with nothing at all arriving is silence, and the whole message then ends it.
TEST_F(Liveness, EveryByteOfAMessageStillArrivingIsLife) {
  // The session's receive loop, waiting for the one message.
  auto received = std::async(std::launch::async, [&] { return recv_message(*pair.channel); });

  ASSERT_TRUE(pair.peer->send_fragment(1, 1, bytes_of(R"({"t":)")));
  uint64_t written = FRAME_HEADER + 2 + 5 + noise::TAG_LEN;
  wait_read(written);
  EXPECT_FALSE(silent_after_the_limit()) << "a fragment of a message that is not whole yet";

  auto last = pair.peer->seal_frame(1, 0, bytes_of(R"("Ping"})"));
  ASSERT_TRUE(last);
  const auto half = std::span<const uint8_t>(*last).first(last->size() / 2);
  ASSERT_TRUE(pair.peer->socket().send_all(half));
  written += half.size();
  wait_read(written);
  EXPECT_FALSE(silent_after_the_limit()) << "half of a frame";
  EXPECT_EQ(*silent_ends, 0);
  EXPECT_EQ(received.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the message is not whole yet";

  EXPECT_TRUE(silent_after_the_limit()) << "nothing arrived for longer than the limit";
  EXPECT_EQ(*silent_ends, 1);

  ASSERT_TRUE(pair.peer->socket().send_all(std::span<const uint8_t>(*last).subspan(half.size())));
  auto message = received.get();
  ASSERT_TRUE(message) << message.error().chain();
  EXPECT_EQ(std::get<channel_message::Control>(*message).msg, Msg{msg::Ping{}});
  EXPECT_TRUE(note_heard(*state, pair.channel).back);
  EXPECT_FALSE(peer_silent(*state, pair.channel->peer_id()));
}

}  // namespace
}  // namespace tovra::test
