#include "transfer/write_behind.h"

#include <utility>

namespace tovra {

WriteBehind::WriteBehind(Sink sink, size_t depth) : sink_(std::move(sink)), depth_(depth) {
  // Started last: the thread uses every member above.
  thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::run() {
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || finishing_ || !waiting_.empty(); });
      if (stop_) return;
      if (waiting_.empty()) {
        done_ = true;
        changed_.notify_all();
        return;
      }
      chunk = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A place freed in the queue: a producer waiting in push goes on.
    changed_.notify_all();
    hash_.update(std::span<const uint8_t>(chunk));
    Status written = sink_(chunk);
    if (!written) {
      std::lock_guard lock(mutex_);
      error_ = written.error();
      waiting_.clear();
      changed_.notify_all();
      return;
    }
  }
}

Status WriteBehind::push(std::vector<uint8_t> chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return error_ || finishing_ || waiting_.size() < depth_; });
  if (error_) return std::unexpected(*error_);
  if (finishing_) return fail("escrita já encerrada");
  waiting_.push_back(std::move(chunk));
  lock.unlock();
  changed_.notify_all();
  return {};
}

Result<std::string> WriteBehind::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_ || error_; });
  if (error_) return std::unexpected(*error_);
  if (!digest_) digest_ = hash_.hex();
  return *digest_;
}

}  // namespace tovra
