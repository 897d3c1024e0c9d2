/*
 * Reads a file's descriptor on a background thread and hands its chunks to a consumer through a
 * bounded queue. Buffers circulate: run fills one and queues it, next lends it out as a span, and
 * the following next returns it for refilling. One mutex and one condition variable guard the
 * queue, the spare buffers and the end and stop flags, while reading and hashing happen outside
 * the lock.
 */
#include "transfer/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra {

ReadAhead::ReadAhead(int fd, size_t chunk, size_t depth, Hashing hashing)
    : fd_(fd), chunk_(chunk), depth_(std::max<size_t>(depth, 1)) {
  if (hashing == Hashing::sha256) hash_.emplace();
  // Started last: the thread uses every member above.
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joined before the close, because the thread may still be inside read on this descriptor.
  thread_.join();
  ::close(fd_);
}

void ReadAhead::run() {
  for (;;) {
    std::vector<uint8_t> buffer;
    {
      std::unique_lock lock(mutex_);
      // A full queue is let half empty before the reading goes on: the two threads then wake each
      // other once every few chunks rather than at every chunk.
      const size_t room_at = ready_.size() >= depth_ ? depth_ / 2 : depth_ - 1;
      // With depth 8, a full queue resumes at 4 chunks and any other at 7 or fewer.
      changed_.wait(lock, [&] { return stop_ || ready_.size() <= room_at; });
      if (stop_) return;
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buffer.resize(chunk_);
    size_t filled = 0;
    std::optional<Error> failure;
    // Short reads are gathered until the chunk is full, so a partly filled one can only mean the
    // end.
    while (filled < chunk_) {
      ssize_t got = ::read(fd_, buffer.data() + filled, chunk_ - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        failure = system_error("read", errno);
        break;
      }
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    buffer.resize(filled);
    if (hash_ && !failure) hash_->update(std::span<const uint8_t>(buffer));
    std::lock_guard lock(mutex_);
    if (failure) {
      error_ = std::move(failure);
      ended_ = true;
    } else if (filled == 0) {
      ended_ = true;
    } else {
      ready_.push_back(std::move(buffer));
      if (filled < chunk_) ended_ = true;
    }
    changed_.notify_all();
    if (ended_) return;
  }
}

Result<std::span<const uint8_t>> ReadAhead::next() {
  std::unique_lock lock(mutex_);
  if (!current_.empty() || current_.capacity() > 0) spare_.push_back(std::move(current_));
  current_ = {};
  changed_.notify_all();
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  // Queued chunks go out before a stored error is looked at, so data read ahead of a failure still
  // arrives.
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return std::span<const uint8_t>(current_);
  }
  if (error_) return std::unexpected(*error_);
  end_given_ = true;
  return std::span<const uint8_t>();
}

std::string ReadAhead::digest() {
  std::lock_guard lock(mutex_);
  if (!hash_ || !end_given_ || error_ || digested_) return {};
  digested_ = true;
  return hash_->hex();
}

}  // namespace tovra
