// Writes chunks on a thread of its own, a few chunks behind their producer, and takes their
// SHA-256 as it goes, so that a receiver spends its own time on the channel while the disk and the
// digest keep up beside it. At most `depth` chunks wait at once: a producer faster than the disk
// waits in push, so memory stays at depth × chunk bytes whatever the file's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/error.h"
#include "kit/sha256.h"

namespace tovra {

class WriteBehind {
 public:
  // Where the bytes go, in order, one chunk per call; its first failure ends the writing.
  using Sink = std::function<Status(std::span<const uint8_t>)>;

  explicit WriteBehind(Sink sink, size_t depth = 8);
  // Stops the writing thread and waits for it: the chunk being written is finished, those still
  // waiting are dropped.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues `chunk` behind the others, waiting while `depth` chunks wait already. Fails with the
  // sink's failure once there was one; the chunk is then dropped.
  [[nodiscard]] Status push(std::vector<uint8_t> chunk);

  // Waits until every queued chunk went to the sink: the lower-case hex SHA-256 of all of them,
  // or the sink's failure. Ends the writing; push fails afterwards.
  [[nodiscard]] Result<std::string> finish();

 private:
  void run();

  const Sink sink_;
  const size_t depth_;
  // Touched by the writing thread only until it sets done_ or error_, by finish only after.
  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> waiting_;
  bool finishing_ = false;
  bool done_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::optional<std::string> digest_;
  std::thread thread_;
};

}  // namespace tovra
