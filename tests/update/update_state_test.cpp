#include "update/update_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "state/event_bus.h"

namespace tovra {
namespace {

TEST(UpdateStatusJson, EveryState) {
  ReleaseNotes notas{{"pt", "Correções"}, {"en", "Fixes \"and\" more"}};
  struct Case {
    UpdateStatus status;
    std::string_view json;
  };
  const Case cases[] = {
      {UpdateStatus::nada(), R"({"estado":"nada"})"},
      {UpdateStatus::disponivel("0.5.0", {}),
       R"({"estado":"disponivel","versao":"0.5.0","notas":{}})"},
      {UpdateStatus::disponivel("0.5.0", notas),
       R"({"estado":"disponivel","versao":"0.5.0","notas":{"en":"Fixes \"and\" more","pt":"Correções"}})"},
      {UpdateStatus::baixando("0.5.0", {}, 10, 1010),
       R"({"estado":"baixando","versao":"0.5.0","notas":{},"feito":10,"total":1010})"},
      {UpdateStatus::baixando("0.5.0", {}, UINT64_MAX, UINT64_MAX),
       R"({"estado":"baixando","versao":"0.5.0","notas":{},"feito":18446744073709551615,"total":18446744073709551615})"},
      {UpdateStatus::pronta("0.5.0", {{"pt", "x"}}),
       R"({"estado":"pronta","versao":"0.5.0","notas":{"pt":"x"}})"},
      {UpdateStatus::instalando("0.5.0"), R"({"estado":"instalando","versao":"0.5.0"})"},
      {UpdateStatus::mover(std::nullopt), R"({"estado":"mover","versao":null})"},
      {UpdateStatus::mover("0.5.0"), R"({"estado":"mover","versao":"0.5.0"})"},
      {UpdateStatus::manual("0.5.0", "https://v.test/baixar"),
       R"({"estado":"manual","versao":"0.5.0","baixar":"https://v.test/baixar"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(update_status_json(c.status), c.json);
}

// Events waiting on `events` now, taken away.
size_t drain(mpsc::Receiver<UiEvent>& events) {
  size_t count = 0;
  while (events.try_recv()) ++count;
  return count;
}

TEST(UpdateCenter, PublishesOnlyChanges) {
  EventBus bus;
  auto events = bus.subscribe();
  UpdateCenter center(bus);
  EXPECT_EQ(center.current_status(), UpdateStatus::nada());
  center.set_status(UpdateStatus::nada());
  EXPECT_EQ(drain(events), 0u);
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 10, 100));
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 10, 100));
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 20, 100));
  EXPECT_EQ(drain(events), 2u);
  EXPECT_EQ(center.current_status(), UpdateStatus::baixando("0.5.0", {}, 20, 100));
  center.set_status(UpdateStatus::pronta("0.5.0", {}));
  center.set_status(UpdateStatus::pronta("0.5.0", {{"pt", "notas novas"}}));
  EXPECT_EQ(drain(events), 2u);
}

TEST(UpdateCenter, FailuresCountPerVersion) {
  EventBus bus;
  UpdateCenter center(bus);
  auto fallback = [](std::string v) { return UpdateStatus::disponivel(v, {}); };
  auto fail_once = [&](std::string v) { return center.count_failure(v, "https://b", fallback(v)); };
  // Three of one version in a row give "manual"; another version in between restarts the count.
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.3.0"), fallback("1.3.0"));
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.2.0"), UpdateStatus::manual("1.2.0", "https://b"));
  EXPECT_EQ(fail_once("1.2.0"), UpdateStatus::manual("1.2.0", "https://b"));
  // The texts compare exactly: v1.2.0 is another release to the count.
  EXPECT_EQ(fail_once("v1.2.0"), fallback("v1.2.0"));
}

TEST(UpdateCenter, UrgentOnlyWhenReady) {
  EventBus bus;
  UpdateCenter center(bus);
  center.set_status(UpdateStatus::pronta("0.5.0", {}));
  EXPECT_FALSE(center.ready_is_urgent());  // no manifest accepted yet
  Manifest urgent;
  urgent.versao = "0.5.0";
  urgent.urgente = true;
  center.with_state([&](UpdateState& state) { state.known = urgent; });
  EXPECT_TRUE(center.ready_is_urgent());
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 1, 2));
  EXPECT_FALSE(center.ready_is_urgent());
  center.set_status(UpdateStatus::disponivel("0.5.0", {}));
  EXPECT_FALSE(center.ready_is_urgent());
}

}  // namespace
}  // namespace tovra
