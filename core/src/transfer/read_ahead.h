// Reads a file on a thread of its own, a few chunks ahead of its consumer, so that the disk and
// the channel work at the same time; memory stays at depth × chunk bytes whatever the file's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kit/error.h"

namespace tovra {

class ReadAhead {
 public:
  // Takes over `fd` (closed at the end).
  explicit ReadAhead(int fd, size_t chunk = 60000, size_t depth = 8);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk, valid until the next call: empty at the end of the file, or the read error.
  [[nodiscard]] Result<std::span<const uint8_t>> next();

 private:
  void run();

  const int fd_;
  const size_t chunk_;
  const size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> ready_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint8_t> current_;
  bool ended_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace tovra
