// Reads a file on a thread of its own, a few chunks ahead of its consumer, so that the disk and
// the channel work at the same time; memory stays at depth × chunk bytes whatever the file's size.
// The reading thread can also take the file's SHA-256 as it goes, so that the consumer spends its
// time on the channel only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kit/error.h"
#include "kit/sha256.h"

namespace tovra {

class ReadAhead {
 public:
  enum class Hashing { none, sha256 };

  // Takes over `fd` (closed at the end). A depth of 0 counts as 1.
  explicit ReadAhead(int fd, size_t chunk = 60000, size_t depth = 8,
                     Hashing hashing = Hashing::none);
  // Stops the reading thread and waits for it, wherever the reading is.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk, valid until the next call: empty at the end of the file, or the read error.
  [[nodiscard]] Result<std::span<const uint8_t>> next();

  // With Hashing::sha256, once next() gave the end: the lower-case hex SHA-256 of every byte
  // read. Empty before the end, after an error, without hashing, and on a second call.
  [[nodiscard]] std::string digest();

 private:
  void run();

  const int fd_;
  const size_t chunk_;
  const size_t depth_;
  // Touched by the reading thread only until it sets ended_, by the consumer only after.
  std::optional<Sha256> hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> ready_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint8_t> current_;
  bool ended_ = false;
  bool stop_ = false;
  bool end_given_ = false;
  bool digested_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace tovra
