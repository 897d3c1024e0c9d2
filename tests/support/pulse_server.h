// A sound server of the test's own: PulseAudio with a null sink "out" (whose monitor records what
// it plays) and an anonymous socket in a scratch folder, started without a session bus, and
// stopped with SIGTERM at the end. While it runs, PULSE_SERVER, HOME and XDG_CONFIG_HOME point
// this process's sound clients at it (restored after), unless the test reaches several servers by
// address. One test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/scratch.h"

namespace tovra::test {

class PulseServer {
 public:
  // Starts the server and waits until it answers; `running()` is false when the server is not
  // installed or does not come up (the test then skips).
  explicit PulseServer(bool point_clients = true);
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer();

  bool running() const { return running_; }
  // "unix:<folder>/native".
  std::string address() const;

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  bool running_ = false;
  std::unique_ptr<ScopedEnv> server_env_;
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<ScopedEnv> config_env_;
};

}  // namespace tovra::test
