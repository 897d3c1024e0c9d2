// The fatal-error hook as worker threads meet it: a failure that escapes a body is logged as
// "PÂNICO: …" and ends only that body.
#include <gtest/gtest.h>

#include <stdexcept>

#include "daemon/spawn.h"
#include "state/event_bus.h"
#include "state/panic.h"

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

}  // namespace
}  // namespace tovra
