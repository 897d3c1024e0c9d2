// Pairing through the dispatcher between two simulated computers in one process: each has its own
// daemon state and dispatcher, and their pairing runs meet on loopback through a fake announcement
// network. Both users answer through "parear_responder"; the pages see the steps as "pareamento".
#include "ui/pairing_bridge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pair/pair_fixture.h"
#include "ui/dispatcher.h"
#include "ui/ui_fixture.h"

namespace tovra::test {
namespace {

using ui::Dispatcher;

// One computer: its daemon state, its dispatcher, the pages' events and what it remembered.
struct Computer {
  Computer(const Device& device, FakeLan& lan) {
    state = make_state(device);
    ui::UiServices services = fake_ui_services();
    services.pairing = quick_options();
    services.pairing.announce = lan.announcer();
    services.pairing.remember = [this](Peer peer) -> Status {
      std::lock_guard lock(mutex);
      remembered.push_back(peer.id);
      return {};
    };
    services.confirm_timeout = std::chrono::seconds(20);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(services));
    dispatcher->events().add_sink([this](std::string_view event, std::string_view payload) {
      if (event == "pareamento") events.add(event, payload);
    });
  }
  std::string call(std::string_view command, std::string_view args = "{}") {
    return shown(dispatcher->call(command, "parear", args));
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex);
    return remembered;
  }

  std::shared_ptr<DaemonState> state;
  EventLog events;
  std::mutex mutex;
  std::vector<std::string> remembered;
  // Last, so that it goes first: its pairing threads end before what they report to.
  std::unique_ptr<Dispatcher> dispatcher;
};

// The code shown in a found step's payload.
std::string code_of(const std::string& event) {
  auto at = event.find("\"code\":\"");
  return at == std::string::npos ? "" : event.substr(at + 8, 7);
}

class UiPairing : public DaemonFixture {
 protected:
  Device a{"Escritório"};
  Device b{"Sala"};
  FakeLan lan;
};

TEST_F(UiPairing, BothConfirmThroughTheCommandsAndPair) {
  Computer one(a, lan), two(b, lan);
  EXPECT_EQ(one.call("parear_iniciar"), "null");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"searching\""));
  // Shown again while searching: the same step again, and no second run.
  EXPECT_EQ(one.call("parear_iniciar"), "null");
  EXPECT_EQ(two.call("parear_iniciar"), "null");

  size_t found_one = 0, found_two = 0;
  ASSERT_TRUE(one.events.wait_for("\"step\":\"found\"", &found_one));
  ASSERT_TRUE(two.events.wait_for("\"step\":\"found\"", &found_two));
  const std::string shown_one = one.events.all()[found_one];
  const std::string shown_two = two.events.all()[found_two];
  EXPECT_EQ(code_of(shown_one), code_of(shown_two));
  EXPECT_NE(shown_one.find(fmt::format("Sala ({})", b.id().substr(0, 8))), std::string::npos);

  EXPECT_EQ(one.call("parear_responder", R"({"sim":true})"), "null");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"waiting\""));
  EXPECT_EQ(two.call("parear_responder", R"({"sim":true})"), "null");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"done\""));
  ASSERT_TRUE(two.events.wait_for("\"step\":\"done\""));
  EXPECT_EQ(one.peers(), std::vector<std::string>{b.id()});
  EXPECT_EQ(two.peers(), std::vector<std::string>{a.id()});

  auto steps = one.events.all();
  ASSERT_GE(steps.size(), 5u);
  EXPECT_TRUE(steps[0].starts_with("pareamento {\"step\":\"searching\",\"port\":"));
  EXPECT_TRUE(steps[1].starts_with("pareamento {\"step\":\"searching\",\"port\":"));
  EXPECT_EQ(steps[0], steps[1]) << "the re-sent step is the same step of the same run";
  for (const std::string& step : steps) EXPECT_TRUE(step.ends_with(",\"run\":1}")) << step;
  EXPECT_EQ(lan.announced(), 2) << "one listener per computer";

  // After done, showing the page again starts a new run.
  EXPECT_EQ(one.call("parear_iniciar"), "null");
  ASSERT_TRUE(one.events.wait_for("\"run\":2}"));
  one.call("parear_cancelar");
  ASSERT_TRUE(one.events.wait_for("pareamento cancelado\",\"run\":2}"));
}

TEST_F(UiPairing, CancelDuringEachStepEndsTheRunWithoutPairing) {
  {
    SCOPED_TRACE("searching");
    Computer one(a, lan);
    one.call("parear_iniciar");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"searching\""));
    EXPECT_EQ(one.call("parear_cancelar"), "null");
    ASSERT_TRUE(one.events.wait_for("{\"step\":\"failed\",\"reason\":\"pareamento cancelado\""));
    EXPECT_EQ(one.call("parear_cancelar"), "null") << "no run: nothing happens";
  }
  {
    SCOPED_TRACE("found");
    Computer one(a, lan), two(b, lan);
    one.call("parear_iniciar");
    two.call("parear_iniciar");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"found\""));
    one.call("parear_cancelar");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"failed\""));
    ASSERT_TRUE(two.events.wait_for("\"step\":\"failed\""));
    EXPECT_TRUE(one.peers().empty());
    EXPECT_TRUE(two.peers().empty());
  }
  {
    SCOPED_TRACE("waiting");
    Computer one(a, lan), two(b, lan);
    one.call("parear_iniciar");
    two.call("parear_iniciar");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"found\""));
    ASSERT_TRUE(two.events.wait_for("\"step\":\"found\""));
    one.call("parear_responder", R"({"sim":true})");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"waiting\""));
    one.call("parear_cancelar");
    ASSERT_TRUE(one.events.wait_for("\"step\":\"failed\""));
    // The other side may already hold this side's yes: whether it ends paired is its run's
    // business; the side that cancelled never pairs.
    two.call("parear_responder", R"({"sim":true})");
    ASSERT_TRUE(two.events.wait_for_any({"\"step\":\"failed\"", "\"step\":\"done\""}));
    EXPECT_TRUE(one.peers().empty());
  }
  EXPECT_EQ(lan.members(), 0) << "every announcement withdrawn";
}

TEST_F(UiPairing, ANewRunSilencesTheCancelledOneAndListensOnlyAfterIt) {
  Computer one(a, lan);
  one.call("parear_iniciar");
  ASSERT_TRUE(one.events.wait_for("\"run\":1}"));
  // Cancel and start again at once: the old run is still ending when the new one is asked for.
  one.call("parear_cancelar");
  one.call("parear_iniciar");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"searching\""));
  ASSERT_TRUE(one.events.wait_for("\"run\":2}"));
  EXPECT_LE(lan.members(), 1) << "never two pairing listeners";
  one.call("parear_cancelar");
  ASSERT_TRUE(one.events.wait_for("pareamento cancelado\",\"run\":2}"));
  for (const std::string& event : one.events.all()) {
    if (event.ends_with(",\"run\":1}")) {
      EXPECT_NE(event.find("searching"), std::string::npos)
          << "a step of the replaced run reached the pages: " << event;
    }
  }
}

TEST_F(UiPairing, AnswersWithoutAWaitingQuestionChangeNothing) {
  Computer one(a, lan);
  EXPECT_EQ(one.call("parear_responder", R"({"sim":true})"), "null");
  one.call("parear_iniciar");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"searching\""));
  EXPECT_EQ(one.call("parear_responder", R"({"sim":true})"), "null");
  one.call("parear_cancelar");
  ASSERT_TRUE(one.events.wait_for("\"step\":\"failed\""));
  EXPECT_TRUE(one.peers().empty());
}

}  // namespace
}  // namespace tovra::test
