/*
 * Runs a private PulseAudio process whose home, state and socket all lie in a scratch folder. The
 * constructor spawns it, optionally redirects this process's sound variables, then polls until the
 * socket exists and a client can see a default output. pid_ tells whether there is a child left to
 * stop, while running_ is set only after a successful probe.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/device.h"

extern char** environ;

namespace tovra::test {

PulseServer::PulseServer(bool point_clients) {
  const std::string root = dir_.path().string();
  ::chmod(root.c_str(), 0700);
  // The child gets just these variables, so no session bus address is inherited. envp points into
  // these strings, so the vector must not change before the spawn.
  std::vector<std::string> env_text = {"HOME=" + root,
                                       "XDG_RUNTIME_DIR=" + root,
                                       "PULSE_RUNTIME_PATH=" + root,
                                       "PULSE_STATE_PATH=" + root,
                                       "XDG_CONFIG_HOME=" + root,
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string socket_arg =
      "module-native-protocol-unix auth-anonymous=1 socket=" + root + "/native";
  // -n skips the default start-up script, leaving the two modules loaded with -L.
  std::vector<const char*> argv = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--use-pid-file=no",
                                   "--log-target=stderr",
                                   "--enable-memfd=no",
                                   "-L",
                                   "module-null-sink sink_name=out",
                                   "-L",
                                   socket_arg.c_str(),
                                   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself.
  const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr,
                                   const_cast<char**>(argv.data()), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  if (point_clients) {
    server_env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address());
    home_env_ = std::make_unique<ScopedEnv>("HOME", root);
    config_env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root);
  }
  // Given the address explicitly, so the probe also works when point_clients is false.
  auto backend = make_pulse_backend(address());
  // Start-up takes a tenth of a second; a server that is not up after ten seconds has failed.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = 0;
    // A server that ended early is reaped here; clearing pid_ keeps the destructor from signalling
    // a number that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // The socket file alone is not enough: the server must also answer with a default output.
    if (::access((root + "/native").c_str(), F_OK) == 0) {
      auto device = backend->default_output();
      if (device && *device) {
        running_ = true;
        return;
      }
    }
    // 200 tries * 50 ms = 10 s, plus the probes' own time. After that running_ stays false, but
    // pid_ is kept so that the destructor stops the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PulseServer::address() const { return "unix:" + dir_.path().string() + "/native"; }

}  // namespace tovra::test
