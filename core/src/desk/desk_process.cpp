#include "desk/desk_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tovra::desk {
namespace {

int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

class PosixDeskProcess final : public DeskProcess {
 public:
  PosixDeskProcess(pid_t pid, int input) : pid_(pid), input_(input) {}
  ~PosixDeskProcess() override {
    close_input();
    terminate();
  }

  std::optional<int> exit_code() override {
    if (code_) return code_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return std::nullopt;
    code_ = code_of(status);
    return code_;
  }

  void close_input() override {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  void terminate() override {
    if (code_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    code_ = done == pid_ ? code_of(status) : 128 + SIGKILL;
  }

 private:
  pid_t pid_;
  int input_;
  std::optional<int> code_;
};

// posix_spawn's attributes and file actions, released in every case.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Result<std::unique_ptr<DeskProcess>> launch_desk_process(const std::string& program,
                                                         const std::vector<std::string>& args) {
  // Both ends close on exec: a later child must not hold this child's input open, or closing it
  // here would never reach this child.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe2", errno));
  SpawnSetup setup;
  // dup2 onto 0 clears close-on-exec for the copy only; everything else above 2 is closed.
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[0], STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The daemon's threads block SIGINT and SIGTERM for their signal thread; a child must not keep
  // that mask, or it could not be ended by them.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (rc == 0) {
    rc =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(system_error("posix_spawn_file_actions", rc));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(pipe_fds[0]);
  if (rc != 0) {
    ::close(pipe_fds[1]);
    return std::unexpected(system_error("posix_spawn", rc));
  }
  return std::make_unique<PosixDeskProcess>(pid, pipe_fds[1]);
}

}  // namespace tovra::desk
