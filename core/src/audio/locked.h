// A value behind its own mutex, reachable only inside with_lock. Safe to share between threads.
#pragma once

#include <mutex>
#include <utility>

namespace tovra {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `body` with the value while holding the lock; returns what `body` returns.
  template <class Body>
  decltype(auto) with_lock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace tovra
