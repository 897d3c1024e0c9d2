// Writes chunks a few behind their producer and takes their SHA-256 as they go, each on a thread
// of its own, so that a receiver spends its own time on the channel while the disk and the digest
// keep up beside it. Both threads go through one queue in order; a chunk leaves it once written
// and hashed. At most `depth` chunks are held at once: a producer faster than the disk or the
// digest waits in push, so memory stays at depth × chunk bytes whatever the file's size.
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

  // A depth of 0 counts as 1.
  explicit WriteBehind(Sink sink, size_t depth = 8);
  // Stops both threads and waits for them: the chunk being written or hashed is finished, those
  // still waiting are dropped.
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
  enum Stage : size_t { hashing, writing, stages };

  void run(Stage stage);
  // Drops the chunks every stage is done with; under mutex_.
  void drop_done();

  const Sink sink_;
  const size_t depth_;
  // Touched by the hashing thread only until it set ended_[hashing], by finish only after.
  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The chunks held; the first is chunk number first_. A stage works on its chunk outside the
  // lock: a chunk stays until every stage is past it, and the deque keeps its other elements in
  // place as it grows at the back and shrinks at the front.
  std::deque<std::vector<uint8_t>> held_;
  uint64_t first_ = 0;
  // The number of the next chunk of each stage, and whether the stage saw the end.
  uint64_t next_[stages] = {0, 0};
  bool ended_[stages] = {false, false};
  bool finishing_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::optional<std::string> digest_;
  std::thread threads_[stages];
};

}  // namespace tovra
