// A multi-producer, single-consumer channel between threads: senders may be copied and used from
// any thread; the one receiver blocks, waits with a time-out, or polls. Once every sender is gone
// the receiver sees the channel disconnected after draining what is queued; once the receiver is
// gone, sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovra::mpsc {

enum class RecvStatus { value, timed_out, disconnected };

namespace detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_alive;
  }

 private:
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  // The channel this receiver held is closed as by its destruction, so its senders learn that
  // nobody reads it any more.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks for the next value; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout`; `status` tells a time-out from a disconnect.
  std::optional<T> recv_timeout(std::chrono::steady_clock::duration timeout,
                                RecvStatus* status = nullptr) {
    std::unique_lock lock(shared_->mutex);
    bool woke = shared_->ready.wait_for(
        lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!woke) {
      if (status) *status = RecvStatus::timed_out;
      return std::nullopt;
    }
    auto value = pop_locked();
    if (status) *status = value ? RecvStatus::value : RecvStatus::disconnected;
    return value;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return pop_locked();
  }

  bool disconnected() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.empty() && shared_->senders == 0;
  }

 private:
  void release() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::optional<T> pop_locked() {
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tovra::mpsc
