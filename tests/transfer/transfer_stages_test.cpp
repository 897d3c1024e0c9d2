// The two stages beside the channel in a transfer: the reading thread ahead of a slow consumer and
// the writing thread behind a fast producer never hold more than their depth, hand every byte on
// in order with its digest, stop on the first failure, and are gone when their owner is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/sha256.h"
#include "support/scratch.h"
#include "transfer/read_ahead.h"
#include "transfer/write_behind.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

// Waits, within a limit, for `done`; whether it came.
template <class Done>
bool wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<uint8_t> pattern(size_t size, size_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// A gate a sink waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_changed.wait(lock, [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_changed.notify_all();
  }
};

TEST(ReadAhead, StaysAtMostDepthChunksAheadOfASlowConsumerAndHashesWhatItRead) {
  constexpr size_t chunk = 4096;
  constexpr size_t depth = 3;
  constexpr size_t chunks = 12;
  ScratchDir dir;
  const auto bytes = pattern(chunks * chunk + 100, 5);
  {
    int out = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(out);
  }
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A second descriptor of the same open file: its offset is how far the reader went.
  int watch = ::dup(fd);
  auto offset = [&] { return static_cast<size_t>(::lseek(watch, 0, SEEK_CUR)); };
  std::vector<uint8_t> got;
  {
    ReadAhead reader(fd, chunk, depth, ReadAhead::Hashing::sha256);
    for (size_t taken = 0;; ++taken) {
      // Ahead by its depth at first, and never further, however long the consumer takes.
      if (taken == 0) {
        ASSERT_TRUE(wait_for([&] { return offset() >= depth * chunk; }));
      }
      std::this_thread::sleep_for(2ms);
      EXPECT_LE(offset(), std::min((taken + depth) * chunk, bytes.size())) << taken;
      EXPECT_EQ(reader.digest(), "") << "no digest before the end";
      auto next = reader.next();
      ASSERT_TRUE(next);
      if (next->empty()) break;
      got.insert(got.end(), next->begin(), next->end());
    }
    EXPECT_EQ(reader.digest(), sha256_hex(bytes));
    EXPECT_EQ(reader.digest(), "") << "the digest is given once";
  }
  ::close(watch);
  EXPECT_EQ(got, bytes);
}

TEST(ReadAhead, AReadErrorComesAfterTheChunksBeforeItAndGivesNoDigest) {
  ScratchDir dir;
  // A directory opens for reading, and its first read fails.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ReadAhead reader(fd, 4096, 2, ReadAhead::Hashing::sha256);
  auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), system_error("read", EISDIR).message());
  EXPECT_EQ(reader.digest(), "");
}

TEST(WriteBehind, HoldsAtMostDepthChunksBehindASlowSinkAndWritesEveryByteInOrder) {
  constexpr size_t depth = 3;
  constexpr size_t chunks = 10;
  Gate gate;
  std::atomic<bool> sink_started{false};
  std::vector<uint8_t> written;
  std::vector<uint8_t> all;
  WriteBehind writer(
      [&](std::span<const uint8_t> bytes) {
        sink_started = true;
        gate.wait();
        written.insert(written.end(), bytes.begin(), bytes.end());
        return Status{};
      },
      depth);
  std::atomic<size_t> pushed{0};
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t i = 0; i < chunks; ++i) {
    pieces.push_back(pattern(1000 + i, i));
    all.insert(all.end(), pieces.back().begin(), pieces.back().end());
  }
  auto producer = std::async(std::launch::async, [&]() -> Status {
    for (auto& piece : pieces) {
      if (auto queued = writer.push(piece); !queued) return queued;
      ++pushed;
    }
    return {};
  });
  // `depth` chunks held, the one in the sink among them, and the producer held back at the next.
  ASSERT_TRUE(wait_for([&] { return sink_started.load() && pushed.load() == depth; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pushed.load(), depth);
  gate.open();
  ASSERT_TRUE(producer.get());
  auto digest = writer.finish();
  ASSERT_TRUE(digest) << digest.error().chain();
  EXPECT_EQ(*digest, sha256_hex(all));
  EXPECT_EQ(written, all);
  EXPECT_FALSE(writer.push({1, 2, 3})) << "nothing is taken after the end";
}

TEST(WriteBehind, TheSinksFirstFailureEndsTheWritingAndComesBackFromPushAndFinish) {
  std::atomic<size_t> calls{0};
  WriteBehind writer(
      [&](std::span<const uint8_t>) -> Status {
        if (++calls == 3) return fail("disco cheio");
        return {};
      },
      2);
  std::optional<Error> refused;
  for (size_t i = 0; i < 50 && !refused; ++i) {
    if (auto queued = writer.push(pattern(100, i)); !queued) refused = queued.error();
  }
  auto finished = writer.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "disco cheio");
  ASSERT_TRUE(refused) << "a failed writing refuses what comes after";
  EXPECT_EQ(refused->message(), "disco cheio");
  EXPECT_EQ(calls.load(), 3u) << "nothing goes to the sink after its failure";
}

// Its owner leaving while the sink is busy and chunks wait: the chunk in the sink is finished,
// the waiting ones are dropped, and the thread is gone when the destructor returns.
TEST(WriteBehind, LeavingWhileTheSinkIsBusyDropsWhatWaitsAndJoinsTheThread) {
  Gate gate;
  std::atomic<bool> sink_started{false};
  std::atomic<size_t> calls{0};
  auto writer = std::make_unique<WriteBehind>(
      [&](std::span<const uint8_t>) {
        ++calls;
        sink_started = true;
        gate.wait();
        return Status{};
      },
      4);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(writer->push(pattern(10, i)));
  ASSERT_TRUE(wait_for([&] { return sink_started.load(); }));
  auto left = std::async(std::launch::async, [&] { writer.reset(); });
  // The destructor waits for the chunk in the sink.
  EXPECT_EQ(left.wait_for(20ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
  left.get();
  EXPECT_EQ(calls.load(), 1u);
}

}  // namespace
}  // namespace tovra
