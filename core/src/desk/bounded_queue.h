// A bounded queue between two threads of the desk stream that never lets the producer wait: when
// it is full, the producer either drops the oldest entry (the host's encoded frames: the newest
// picture matters most) or fails at once (the viewer's decode queue: the receive thread must go on
// answering the host). The consumer learns that entries were dropped, so that it can ask for a
// keyframe. Either side may close it; a closed queue refuses pushes and, once drained, ends pops.
// Safe to share between threads (hold it in a std::shared_ptr).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tovra::desk {

enum class PushResult { queued, queued_dropping_oldest, full, closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Queues the value; when full, drops the oldest entry first.
  PushResult push_dropping_oldest(T value) {
    PushResult result = PushResult::queued;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return PushResult::closed;
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        dropped_ = true;
        result = PushResult::queued_dropping_oldest;
      }
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return result;
  }

  // Queues the value unless the queue is full or closed; never waits.
  PushResult try_push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return PushResult::closed;
      if (queue_.size() >= capacity_) return PushResult::full;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return PushResult::queued;
  }

  struct Popped {
    T value;
    // Entries were dropped since the previous pop: what comes now does not follow what came before.
    bool dropped_before = false;
  };

  // Waits for an entry; none once the queue is closed and empty.
  std::optional<Popped> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return take(lock);
  }

  // Waits up to `timeout`; none on time-out, or once closed and empty.
  std::optional<Popped> pop_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    return take(lock);
  }

  std::optional<Popped> try_pop() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<Popped> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    Popped popped{std::move(queue_.front()), dropped_};
    queue_.pop_front();
    dropped_ = false;
    return popped;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool dropped_ = false;
  bool closed_ = false;
};

}  // namespace tovra::desk
