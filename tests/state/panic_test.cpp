// The fatal-error hook as worker threads meet it: a failure that escapes a body is logged as
// "PÂNICO: …" and ends only that body. On the main thread it ends the program with code 101, once
// the line is in the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "daemon/spawn.h"
#include "state/event_bus.h"
#include "state/panic.h"
#include "support/scratch.h"

namespace tovra {
namespace {

bool saw_log(mpsc::Receiver<UiEvent>& events, const std::string& text) {
  while (auto event = events.recv_timeout(std::chrono::seconds(10))) {
    if (auto* log = std::get_if<ui_event::Log>(&*event); log && log->text == text) return true;
  }
  return false;
}

TEST(PanicHook, EscapingExceptionIsLoggedAndEndsOnlyItsBody) {
  struct Case {
    const char* scenario;
    std::function<void()> body;
    std::string line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("índice fora do limite"); },
       "PÂNICO: conexão: índice fora do limite"},
      {"anything else", [] { throw 42; }, "PÂNICO: conexão: exceção desconhecida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto events = subscribe_events();
    run_guarded("conexão", c.body);  // returns: the caller goes on
    EXPECT_TRUE(saw_log(events, c.line));
  }
}

TEST(PanicHook, DetachedThreadReportsAndTheProcessGoesOn) {
  auto events = subscribe_events();
  ASSERT_TRUE(spawn_detached("discador", [] { throw std::logic_error("estado impossível"); }));
  EXPECT_TRUE(saw_log(events, "PÂNICO: discador: estado impossível"));
}

TEST(PanicHook, FatalErrorOnTheMainThreadEndsTheProgramWith101AfterLogging) {
  // A child process of its own, started afresh, whose test body runs on its main thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* scenario;
    void (*fatal)();
    const char* logged;
  };
  const Case cases[] = {
      {"an exception that leaves main",
       [] {
         install_panic_hook();
         try {
           throw std::runtime_error("tabela corrompida");
         } catch (...) {
           std::terminate();
         }
       },
       "tabela corrompida"},
      {"std::terminate itself",
       [] {
         install_panic_hook();
         std::terminate();
       },
       "std::terminate"},
      {"a fatal error the program declares", [] { end_by_fatal_error("sem supervisor"); },
       "sem supervisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The child runs this body again from its start: it keeps its log where the parent looks,
    // in the folder the parent made, which it finds in its environment.
    std::optional<test::ScratchDir> made;
    std::filesystem::path home;
    if (const char* parents = std::getenv("TOVRA_TEST_PANIC_HOME")) {
      home = parents;
    } else {
      home = made.emplace().path();
    }
    test::ScopedEnv panic_home("TOVRA_TEST_PANIC_HOME", home.string());
    test::ScopedEnv tovra_home("TOVRA_HOME", home.string());
    EXPECT_EXIT(c.fatal(), testing::ExitedWithCode(101),
                std::string("vantiro: falha interna: .*") + c.logged);
    auto log = test::read_file(home / "vantiro.log").value_or("");
    EXPECT_NE(log.find(c.logged), std::string::npos) << "the log: " << log;
  }
}

}  // namespace
}  // namespace tovra
