// The fatal-error hook: an unexpected internal failure (an exception that escapes a thread body, or
// std::terminate) is logged as "PÂNICO: {}", the failing thread pauses so the log writer can keep
// the line, and then the earlier handler runs. Installed once by the program's entry; any thread
// may report.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovra {

// Pause between the log line and the earlier handler.
inline constexpr std::chrono::milliseconds kPanicPause{200};

// The exit code of a process ended by a fatal error on its main thread.
inline constexpr int kFatalErrorExitCode = 101;

// Installs the std::terminate handler that logs through report_panic and then, on the main thread,
// ends the process with kFatalErrorExitCode; on another thread it runs the handler that was
// installed before. Idempotent.
void install_panic_hook();

// A fatal error of the program: logged through report_panic, the log written out, and the process
// ends with kFatalErrorExitCode. For failures after which the program cannot go on.
[[noreturn]] void end_by_fatal_error(std::string_view description);

// What the std::terminate handler runs before it reports: undoing what must not outlive the
// process (keys held on another computer, a held control). It must return in bounded time; set
// once by the program's entry.
void set_fatal_cleanup(void (*cleanup)());

// Logs "PÂNICO: {description}", waits kPanicPause on this thread, then prints the description on
// standard error (what the runtime's own report would do). Never throws.
void report_panic(std::string_view description);

// A description of the exception being handled: its type's message, or "exceção desconhecida".
std::string describe_exception(std::exception_ptr error);

// Runs `body`; an exception that escapes it is reported as a panic with `where` in front, and only
// this work ends: the caller (a thread body) simply returns.
void run_guarded(std::string_view where, const std::function<void()>& body) noexcept;

}  // namespace tovra
