// The daemon's pure rules: id order, the duplicate-session rule, which messages reach the arms,
// and the test overrides of the environment.
#include <gtest/gtest.h>

#include "daemon/options.h"
#include "daemon/session.h"
#include "daemon/state.h"
#include "support/scratch.h"

namespace tovra {
namespace {

// Ids compare byte by byte, and length decides only when one id is a prefix of the other. The
// order is strict: equal ids give false whichever is asked first, so a caller must not read false
// as "the other sorts first".
TEST(IdOrder, BytesThenLength) {
  struct Case {
    const char* scenario;
    std::string a, b;
    bool a_first;
  };
  // The "\x80" rows guard against comparing plain char: as an unsigned byte it is 128 and sorts
  // after "a" (97), but where char is signed it would be -128 and sort before it.
  const Case cases[] = {
      {"first differing byte decides", "ab12", "ab13", true},
      {"reverse of the same pair", "ab13", "ab12", false},
      {"a prefix sorts first", "abc", "abcd", true},
      {"the longer one after its prefix", "abcd", "abc", false},
      {"equal ids: neither first", "abc", "abc", false},
      {"bytes are unsigned", std::string("\x80"), "a", false},
      {"low byte before a high one", "a", std::string("\x80"), true},
      {"empty before anything", "", "0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(id_sorts_first(c.a, c.b), c.a_first) << c.scenario;
}

// The four rows are all the combinations of the two flags. The new session loses in just one, when
// the registered one is preferred and it is not; a tie goes to the newer.
TEST(DuplicateRule, Table) {
  struct Case {
    const char* scenario;
    bool registered_preferred, new_preferred, replaces;
  };
  const Case cases[] = {
      {"registered not preferred, new not preferred: a reconnect replaces", false, false, true},
      {"registered not preferred, new preferred", false, true, true},
      {"both preferred: the newer one replaces", true, true, true},
      {"registered preferred, new not: the new one loses", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaces_registered(c.registered_preferred, c.new_preferred), c.replaces)
        << c.scenario;
  }
}

// Each end decides alone, passing its own id first and its own role, so the two calls for one
// connection swap the ids and flip the flag. They must agree, or the ends could keep different
// connections. Here "0a" sorts before "0b", so the connection "0a" initiated wins on both sides.
TEST(DuplicateRule, BothSidesPreferTheConnectionTheLowerIdDialled) {
  const std::string low = "0a", high = "0b";
  // The connection dialled by `low`: initiator on low's side, responder on high's.
  EXPECT_TRUE(session_preferred(low, high, /*initiator=*/true));
  EXPECT_TRUE(session_preferred(high, low, /*initiator=*/false));
  // The one dialled by `high`: neither side prefers it.
  EXPECT_FALSE(session_preferred(low, high, false));
  EXPECT_FALSE(session_preferred(high, low, true));
}

TEST(SessionDispatch, ArmsAndDroppedMessages) {
  struct Case {
    const char* scenario;
    Msg message;
    bool arm;
  };
  // Nothing here checks that the table is complete: a new message type needs its own row to be
  // covered.
  const Case cases[] = {
      {"clipboard text", msg::Clipboard{"x"}, true},
      {"screen", msg::Screen{}, true},
      {"arrange", msg::Arrange{}, true},
      {"drag ask", msg::DragAsk{}, true},
      {"phone screens", msg::PhoneScreens{}, true},
      {"audio take", msg::AudioTake{3}, true},
      {"desk source", msg::DeskSource{}, true},
      {"ping keeps alive only", msg::Ping{}, false},
      {"a second hello", msg::Hello{"x", Role::Daemon}, false},
      {"unknown tag", msg::Unknown{}, false},
      {"mirror offer", msg::MirrorOffer{}, false},
      {"file start belongs to transfers", msg::FileStart{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_arm(c.message), c.arm) << c.scenario;
}

TEST(DaemonOptions, TestOverridesFromTheEnvironment) {
  using test::ScopedEnv;
  {
    ScopedEnv housekeeping("TOVRA_TEST_HOUSEKEEPING_MS", "250");
    ScopedEnv session("TOVRA_TEST_SESSION_TIMEOUT_MS", "1500");
    ScopedEnv dial("TOVRA_TEST_DIAL_ALWAYS", "");
    auto options = daemon_options_from_env();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->housekeeping_interval, std::chrono::milliseconds(250));
    EXPECT_EQ(options->session_timeout, std::chrono::milliseconds(1500));
    // No variable set here concerns this timeout, so 3000 ms must survive the other overrides.
    EXPECT_EQ(options->connect_timeout, std::chrono::milliseconds(3000));
    EXPECT_TRUE(options->dial_at_discovery_always);
  }
  // One bad value fails the whole load instead of falling back to a default. "12ms" shows that
  // trailing text is refused, and 99999999999, which would fit in 64 bits, that the accepted range
  // is narrower.
  for (const char* bad : {"0", "-5", "12ms", "", "99999999999"}) {
    ScopedEnv session("TOVRA_TEST_SESSION_TIMEOUT_MS", bad);
    auto options = daemon_options_from_env();
    // ASSERT leaves the test at the first value wrongly accepted, before error() is read from a
    // result that holds options.
    ASSERT_FALSE(options) << bad;
    EXPECT_EQ(options.error().message(),
              std::string("TOVRA_TEST_SESSION_TIMEOUT_MS inválido: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tovra
