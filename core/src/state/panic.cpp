#include "state/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "state/log.h"

namespace tovra {

namespace {

std::terminate_handler previous_handler = nullptr;
std::atomic<bool> installed{false};
std::atomic<void (*)()> fatal_cleanup{nullptr};

// The process's first thread, the one that runs main(), is the one whose id is the process's.
bool on_main_thread() { return ::gettid() == ::getpid(); }

void terminate_with_report() {
  // Once only, should the clean-up itself end in std::terminate.
  if (auto* cleanup = fatal_cleanup.exchange(nullptr)) cleanup();
  std::string description = "std::terminate";
  if (auto error = std::current_exception()) {
    description = fmt::format("exceção não tratada: {}", describe_exception(error));
  }
  // On the main thread the whole program ends, with its own code; a worker that reaches here
  // ends the process as the earlier handler does.
  if (on_main_thread()) end_by_fatal_error(description);
  report_panic(description);
  if (previous_handler) previous_handler();
  std::abort();
}

}  // namespace

void set_fatal_cleanup(void (*cleanup)()) { fatal_cleanup.store(cleanup); }

void end_by_fatal_error(std::string_view description) {
  report_panic(description);
  flush_log();
  std::_Exit(kFatalErrorExitCode);
}

void install_panic_hook() {
  if (installed.exchange(true)) return;
  previous_handler = std::set_terminate(terminate_with_report);
}

void report_panic(std::string_view description) {
  try {
    status_line(fmt::format("PÂNICO: {}", description));
    std::this_thread::sleep_for(kPanicPause);
    std::string line = fmt::format("vantiro: falha interna: {}\n", description);
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Reporting must not fail in turn: nothing more can be done here.
  }
}

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& known) {
    return known.what();
  } catch (...) {
    return "exceção desconhecida";
  }
}

void run_guarded(std::string_view where, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    report_panic(fmt::format("{}: {}", where, describe_exception(std::current_exception())));
  }
}

}  // namespace tovra
