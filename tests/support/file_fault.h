// Injects one system error at one step of the state files' reads and writes, for the life of the
// object.
#pragma once

#include "state/state_file.h"

namespace tovra::test {

class FileFault {
 public:
  FileFault(FileStep step, int error) {
    step_ = step;
    error_ = error;
    test_hooks::state_file_step = [](FileStep now) { return now == step_ ? error_ : 0; };
  }
  ~FileFault() { test_hooks::state_file_step = nullptr; }
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

 private:
  static inline FileStep step_;
  static inline int error_;
};

}  // namespace tovra::test
