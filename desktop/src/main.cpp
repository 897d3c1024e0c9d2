// The program's entry: the fatal-error hook, the first log line, the start mode, and the peer
// daemon. Until the desktop shell exists the program runs headless until SIGINT or SIGTERM, which
// end it cleanly after the log is written out.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "clipboard/sharing.h"
#include "daemon/options.h"
#include "daemon/start.h"
#include "daemon/x11_input_sharing.h"
#include "desk/desk_host.h"
#include "state/log.h"
#include "state/panic.h"

namespace {

constexpr std::string_view kVersion = "0.4.1";
// How long the end may take to let go of injected input and hand control back.
constexpr std::chrono::milliseconds kInputEndLimit{1000};
constexpr std::string_view kSystemName = "linux";

// A background start: "--fundo" among the arguments, exactly. This build is never packaged, so
// no start-up task can make one either. The desktop shell will read it; headless it changes
// nothing.
bool background_start(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--fundo") return true;
  }
  return false;
}

[[noreturn]] void fail_start(const tovra::Error& error) {
  tovra::flush_log();
  std::string line = fmt::format("o Vantiro não conseguiu iniciar: {}\n", error.chain());
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by this thread alone (sigwait below): blocked first, before the
  // log writer or any daemon thread starts, so every thread inherits the mask and a signal that
  // comes during the start still ends the process cleanly.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::vector<std::string> arguments(argv + 1, argv + argc);

  tovra::install_panic_hook();
  tovra::set_system_error_sink([](std::string_view call, std::string_view text) {
    tovra::debug_line(fmt::format("{}: {}", call, text));
  });
  tovra::set_fatal_cleanup([] { tovra::end_input_sharing(kInputEndLimit); });
  tovra::status_line(fmt::format("Vantiro {} iniciando ({})", kVersion, kSystemName));
  [[maybe_unused]] const bool background = background_start(arguments);

  auto options = tovra::daemon_options_from_env();
  if (!options) fail_start(options.error());
  tovra::DaemonConfig config;
  config.options = *options;
  tovra::use_x11_input_sharing(config);
  tovra::use_clipboard_sharing(config);
  tovra::use_desk_host(config);
  auto daemon = tovra::start_daemon(std::nullopt, std::move(config));
  if (!daemon) fail_start(daemon.error());

  int signal_number = 0;
  while (sigwait(&ending, &signal_number) != 0) {
  }
  // Nothing injected here stays held, and a computer controlled from here gets its Leave; the
  // daemon's other threads end with the process, and the log is written out.
  tovra::end_input_sharing(kInputEndLimit);
  tovra::flush_log();
  std::_Exit(0);
}
