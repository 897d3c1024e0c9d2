// A clipboard in memory for the watcher's tests: the test copies by setting the contents, which
// changes the stamp like a real copy; writes from the watcher are kept and counted.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "clipboard/backend.h"

namespace tovra::test {

class FakeClipboard {
 public:
  void copy(ClipContent content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    ++stamp_;
  }
  std::optional<ClipContent> contents() {
    std::lock_guard lock(mutex_);
    return content_;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // How many times a back-end asked for the stamp: each poll of the watcher asks once.
  int stamp_reads() {
    std::lock_guard lock(mutex_);
    return stamp_reads_;
  }
  // A back-end object on this clipboard, as the watcher and the phone push make them.
  std::unique_ptr<ClipBackend> backend();

 private:
  friend class FakeBackend;
  std::mutex mutex_;
  std::optional<ClipContent> content_;
  uint64_t stamp_ = 1;
  int writes_ = 0;
  int stamp_reads_ = 0;
};

class FakeBackend final : public ClipBackend {
 public:
  explicit FakeBackend(FakeClipboard& board) : board_(board) {}
  uint64_t change_stamp() override {
    std::lock_guard lock(board_.mutex_);
    ++board_.stamp_reads_;
    return board_.stamp_;
  }
  std::optional<ClipContent> read() override { return board_.contents(); }
  bool write(const ClipContent& content) override {
    std::lock_guard lock(board_.mutex_);
    if (std::holds_alternative<clip::Image>(content)) return false;
    board_.content_ = content;
    ++board_.stamp_;
    ++board_.writes_;
    return true;
  }

 private:
  FakeClipboard& board_;
};

inline std::unique_ptr<ClipBackend> FakeClipboard::backend() {
  return std::make_unique<FakeBackend>(*this);
}

}  // namespace tovra::test
