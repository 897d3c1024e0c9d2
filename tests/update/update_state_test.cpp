/*
 * Checks how an update's status becomes JSON, when a change of status is published, and how failed
 * installs are counted, saved and read back. The UpdateCenter tests declare the EventBus before
 * the center that uses it, so the bus is destroyed last. They drive the center through its own
 * calls or with_state, then look at the status returned, the state held or the events received. A
 * failure record pairs a version with a count: count_failure works on the one in memory, and the
 * file functions carry it from one start to the next.
 */
#include "update/update_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

TEST(UpdateStatusJson, EveryState) {
  // Inserted pt first but expected en first below, so the key order in the JSON does not follow
  // the order given here. The quotes must come out escaped and the accented letters unchanged.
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
  // Equal to the starting status, so no event may go out.
  center.set_status(UpdateStatus::nada());
  EXPECT_EQ(drain(events), 0u);
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 10, 100));
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 10, 100));
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 20, 100));
  EXPECT_EQ(drain(events), 2u);
  EXPECT_EQ(center.current_status(), UpdateStatus::baixando("0.5.0", {}, 20, 100));
  center.set_status(UpdateStatus::pronta("0.5.0", {}));
  // Same state and version, but other notes: the comparison covers the notes too, so this is a
  // second event.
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
  // The count for 1.2.0 stood at 2. This failure replaces it, so the next three of 1.2.0 count 1,
  // 2, 3 and only the last gives manual.
  EXPECT_EQ(fail_once("1.3.0"), fallback("1.3.0"));
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.2.0"), fallback("1.2.0"));
  EXPECT_EQ(fail_once("1.2.0"), UpdateStatus::manual("1.2.0", "https://b"));
  // Reaching the limit does not reset the count: a fourth failure still gives manual.
  EXPECT_EQ(fail_once("1.2.0"), UpdateStatus::manual("1.2.0", "https://b"));
  // The texts compare exactly: v1.2.0 is another release to the count.
  EXPECT_EQ(fail_once("v1.2.0"), fallback("v1.2.0"));
}

// The count of installs that did not take, kept in a file across starts: what the file holds is
// checked, and a process takes it unless it has counted a failure of its own already.
TEST(UpdateCenter, KeptFailuresAreReadBackAndTakenOnce) {
  test::ScratchDir scratch;
  const auto file = scratch / "atualizacao-falhas";
  EventBus bus;
  EXPECT_EQ(read_update_failures(file), std::nullopt);
  ASSERT_TRUE(write_update_failures(file, UpdateFailures{"0.5.0", 2}));
  EXPECT_EQ(read_update_failures(file), (UpdateFailures{"0.5.0", 2}));
  UpdateCenter center(bus);
  // Takes over a count of 2, so the single failure below is the third and gives manual at once.
  center.take_failures(*read_update_failures(file));
  EXPECT_EQ(center.count_failure("0.5.0", "https://b", UpdateStatus::nada()),
            UpdateStatus::manual("0.5.0", "https://b"));
  UpdateCenter busy(bus);
  (void)busy.count_failure("0.6.0", "https://b", UpdateStatus::nada());
  // Ignored, because busy already holds its own count of 1 for 0.6.0.
  busy.take_failures(UpdateFailures{"0.5.0", 2});
  EXPECT_EQ(busy.with_state([](UpdateState& s) { return s.failures; }), (UpdateFailures{"0.6.0", 1}));

  // The accepted form is a version line and a count line, both ended by a newline. A missing last
  // newline, an empty version, a tab inside it, a count of zero, below zero or of ten digits, or a
  // third line makes the whole text unreadable.
  const struct {
    const char* text;
    std::optional<UpdateFailures> read;
  } cases[] = {
      {"0.5.0\n2\n", UpdateFailures{"0.5.0", 2}},
      {"0.5.0\n2", std::nullopt},
      {"\n2\n", std::nullopt},
      {"0.5.0\n0\n", std::nullopt},
      {"0.5.0\n-1\n", std::nullopt},
      {"0.5.0\n1234567890\n", std::nullopt},
      {"0.5\t0\n2\n", std::nullopt},
      {"0.5.0\n2\n3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_update_failures(c.text), c.read) << c.text;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // read below.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(read_update_failures(file), c.read) << c.text;
  }
}

TEST(UpdateCenter, UrgentOnlyWhenReady) {
  EventBus bus;
  UpdateCenter center(bus);
  center.set_status(UpdateStatus::pronta("0.5.0", {}));
  EXPECT_FALSE(center.ready_is_urgent());  // no manifest accepted yet
  Manifest urgent;
  urgent.versao = "0.5.0";
  urgent.urgente = true;
  // Only the manifest changes here, with no new set_status, so urgency is worked out when asked
  // and not stored with the status.
  center.with_state([&](UpdateState& state) { state.known = urgent; });
  EXPECT_TRUE(center.ready_is_urgent());
  // The urgent manifest is still known, but it counts only while the status is pronta.
  center.set_status(UpdateStatus::baixando("0.5.0", {}, 1, 2));
  EXPECT_FALSE(center.ready_is_urgent());
  center.set_status(UpdateStatus::disponivel("0.5.0", {}));
  EXPECT_FALSE(center.ready_is_urgent());
}

}  // namespace
}  // namespace tovra
