// A desk child process as its parent sees it: its standard input, which the parent closes to ask
// it to close, and its exit. One owner at a time; the calls are not safe to share between threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace tovra::desk {

class DeskProcess {
 public:
  virtual ~DeskProcess() = default;
  // The exit code once the process has ended; none while it runs or when its state cannot be
  // read. An end by a signal counts as the code 128 + the signal's number. Never waits.
  virtual std::optional<int> exit_code() = 0;
  // Closes the write end of the child's standard input: the child sees the end of its input.
  virtual void close_input() = 0;
  // Ends the process at once (nothing when it has already ended) and waits for it.
  virtual void terminate() = 0;
};

// Starts `program` with `args` (without the program's name) on a new pipe for its standard input;
// standard output and standard error are this process's own. The child inherits no other
// descriptor of this process, and starts with no signal blocked and every signal at its default
// action, whatever the calling thread had. Dropping the handle closes the pipe, and ends and reaps
// a child that still runs.
[[nodiscard]] Result<std::unique_ptr<DeskProcess>> launch_desk_process(
    const std::string& program, const std::vector<std::string>& args);

}  // namespace tovra::desk
