/*
 * Checks the kit's error, channel and clock types through their public calls. The error tests
 * cover how context text is layered and what a system error reports to an installed sink. The
 * channel tests follow values from senders to a receiver and then drop one end, since each side
 * must learn that the other has gone. The clock tests move time by hand, so the deadlines and
 * dates they check don't depend on the machine's clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/mpsc.h"

using namespace std::chrono_literals;

namespace tovra {
namespace {

TEST(Error, ContextChainsOutermostFirst) {
  Error root("Permission denied");
  // Each context() wraps the error before it, so the last one added is the outermost; root itself
  // stays unchanged, as the final check shows.
  Error outer = root.context("abrindo peers.json").context("carregando pares");
  EXPECT_EQ(outer.message(), "carregando pares");
  EXPECT_EQ(outer.chain(), "carregando pares: abrindo peers.json: Permission denied");
  EXPECT_EQ(outer.root(), "Permission denied");
  EXPECT_EQ(root.chain(), "Permission denied");
}

// The system's text alone; the call's name only reaches the sink.
TEST(Error, SystemErrorIsTheSystemsTextAndKind) {
  // Static, because the sink below captures nothing and still has to reach it; cleared first,
  // since it outlives one run of the test.
  static std::vector<std::string> calls;
  calls.clear();
  Error timeout = system_error("recv", EAGAIN);
  EXPECT_EQ(timeout.kind(), ErrorKind::timed_out);
  EXPECT_EQ(timeout.message(), std::strerror(EAGAIN));
  EXPECT_EQ(system_error("send", EPIPE).kind(), ErrorKind::closed);
  set_system_error_sink([](std::string_view call, std::string_view text) {
    calls.push_back(std::string(call) + ": " + std::string(text));
  });
  EXPECT_EQ(system_error("open", ENOENT).chain(), "No such file or directory");
  // Taken out again so that errors raised by later tests don't land in calls.
  set_system_error_sink(nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"open: No such file or directory"});
}

TEST(Mpsc, ManyProducersOneConsumerThenDisconnect) {
  auto [sender, receiver] = mpsc::channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([s = sender, p] {
      for (int i = 0; i < 1000; ++i) s.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(sender); }
  long sum = 0;
  int count = 0;
  // The loop ends only when the queue is drained and every sender is gone. Each thread holds its
  // own copy, so the original must be dropped first or recv() would wait forever.
  while (auto value = receiver.recv()) {
    sum += *value;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
  // Each producer sends 0..999 (sum 499500) shifted by p * 1000, so the total is 1998000 + 6000000
  // = 7998000, the sum of 0..3999.
  EXPECT_EQ(sum, 4 * 499500 + 1000 * 1000 * (0 + 1 + 2 + 3));
  EXPECT_TRUE(receiver.disconnected());
}

TEST(Mpsc, TimeoutDisconnectAndDeadReceiver) {
  auto [sender, receiver] = mpsc::channel<std::string>();
  mpsc::RecvStatus status;
  EXPECT_FALSE(receiver.recv_timeout(1ms, &status));
  EXPECT_EQ(status, mpsc::RecvStatus::timed_out);
  sender.send("a");
  EXPECT_EQ(receiver.recv_timeout(1ms, &status), "a");
  EXPECT_EQ(status, mpsc::RecvStatus::value);
  {
    auto [s2, r2] = mpsc::channel<int>();
    { auto gone = std::move(r2); }
    EXPECT_FALSE(s2.send(1));
    EXPECT_FALSE(s2.receiver_alive());
  }
  { auto drop = std::move(sender); }
  EXPECT_FALSE(receiver.recv_timeout(1s, &status));
  EXPECT_EQ(status, mpsc::RecvStatus::disconnected);
}

TEST(Mpsc, MoveAssignmentClosesTheChannelItReplaces) {
  auto [old_sender, receiver] = mpsc::channel<int>();
  ASSERT_TRUE(old_sender.send(1));
  auto [new_sender, other] = mpsc::channel<int>();
  receiver = std::move(other);
  // Nobody reads the old channel any more: its senders hear so and queue nothing.
  EXPECT_FALSE(old_sender.receiver_alive());
  EXPECT_FALSE(old_sender.send(2));
  ASSERT_TRUE(new_sender.send(3));
  // Getting 3 shows that the 1 still queued in the old channel did not come along.
  EXPECT_EQ(receiver.try_recv(), 3);
  auto& same = receiver;
  // A self-move must not close the channel, so the sender still reaches it.
  receiver = std::move(same);
  EXPECT_TRUE(new_sender.send(4));
  EXPECT_EQ(receiver.try_recv(), 4);
}

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadline) {
  ManualClock clock;
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(5s);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4s);
  // Real time, to give a sleeper woken too early the chance to set woke before the check.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  // 4 s + 1 s lands exactly on the 5 s deadline, which must count as reached.
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(Clock, UnixTimeIsZeroBefore1970) {
  ManualClock clock(Clock::System::time_point{} - std::chrono::hours(1));
  EXPECT_EQ(clock.unix_millis(), 0u);
  clock.advance(2h);
  // One hour before the epoch plus two hours is one hour after it: 3600 s.
  EXPECT_EQ(clock.unix_millis(), 3600000u);
  EXPECT_EQ(clock.unix_micros(), 3600000000u);
}

}  // namespace
}  // namespace tovra
