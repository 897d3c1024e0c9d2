#include "transfer/write_behind.h"

#include <algorithm>
#include <utility>

namespace tovra {

WriteBehind::WriteBehind(Sink sink, size_t depth)
    : sink_(std::move(sink)), depth_(std::max<size_t>(depth, 1)) {
  // Started last: the threads use every member above.
  threads_[hashing] = std::thread([this] { run(hashing); });
  try {
    threads_[writing] = std::thread([this] { run(writing); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    threads_[hashing].join();
    throw;
  }
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WriteBehind::drop_done() {
  const uint64_t done = std::min(next_[hashing], next_[writing]);
  while (first_ < done) {
    held_.pop_front();
    ++first_;
  }
}

void WriteBehind::run(Stage stage) {
  for (;;) {
    const std::vector<uint8_t>* chunk = nullptr;
    {
      std::unique_lock lock(mutex_);
      auto available = [&] { return next_[stage] < first_ + held_.size(); };
      changed_.wait(lock, [&] { return stop_ || error_ || finishing_ || available(); });
      if (stop_ || error_) return;
      if (!available()) {
        ended_[stage] = true;
        changed_.notify_all();
        return;
      }
      chunk = &held_[next_[stage] - first_];
    }
    Status done;
    if (stage == hashing) {
      hash_.update(std::span<const uint8_t>(*chunk));
    } else {
      done = sink_(*chunk);
    }
    {
      std::lock_guard lock(mutex_);
      if (!done) {
        error_ = done.error();
      } else {
        ++next_[stage];
        drop_done();
      }
    }
    // A place freed in the queue, or the failure: a producer waiting in push goes on.
    changed_.notify_all();
    if (!done) return;
  }
}

Status WriteBehind::push(std::vector<uint8_t> chunk) {
  std::unique_lock lock(mutex_);
  // A full queue is let half empty before the producer goes on: the threads then wake each other
  // once every few chunks rather than at every chunk.
  const size_t room_at = held_.size() >= depth_ ? depth_ / 2 : depth_ - 1;
  changed_.wait(lock, [&] { return error_ || finishing_ || held_.size() <= room_at; });
  if (error_) return std::unexpected(*error_);
  if (finishing_) return fail("escrita já encerrada");
  held_.push_back(std::move(chunk));
  lock.unlock();
  changed_.notify_all();
  return {};
}

Result<std::string> WriteBehind::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return (ended_[hashing] && ended_[writing]) || error_; });
  if (error_) return std::unexpected(*error_);
  if (!digest_) digest_ = hash_.hex();
  return *digest_;
}

}  // namespace tovra
