/*
 * Pins down the texts a pairing run shows: the JSON form and name of its steps, and the name under
 * which a peer appears. Both tests walk tables and compare whole strings, so a change in wording,
 * field order or escaping fails the rows it touches.
 */
#include "pair/pair_step.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(PairStep, JsonFormPerStep) {
  struct Case {
    const char* scenario;
    PairStep step;
    const char* json;
    bool final;
  };
  // The found row needs the raw-string delimiter j: its JSON has )" right after the short id,
  // which would end a plain R"( literal.
  const Case cases[] = {
      {"searching", pair_step::Searching{53011}, R"({"step":"searching","port":53011})", false},
      {"found", pair_step::Found{"Sala \"2\" (1a2b3c4d)", "041 896"},
       R"j({"step":"found","name":"Sala \"2\" (1a2b3c4d)","code":"041 896"})j", false},
      {"waiting", pair_step::Waiting{"Sala"}, R"({"step":"waiting","name":"Sala"})", false},
      {"done", pair_step::Done{"Sala"}, R"({"step":"done","name":"Sala"})", true},
      {"failed", pair_step::Failed{std::string(pair_text::cancelled)},
       R"({"step":"failed","reason":"pareamento cancelado"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(pair_step_json(c.step), c.json);
    // The scenario text doubles as the expected step name, so it cannot be reworded freely.
    EXPECT_EQ(pair_step_name(c.step), c.scenario);
    EXPECT_EQ(is_final_step(c.step), c.final);
  }
}

TEST(PairShownName, PeerNameWithTheShortIdOfItsKey) {
  const std::string id = "1a2b3c4d" + std::string(56, '0');
  const std::string forty(40, 'x');
  struct Case {
    const char* scenario;
    std::string hello_name;
    std::string shown;
  };
  // At most forty characters of the name are kept. In the é row, 40 letters a and one é make 41
  // characters in 42 bytes; 39 a and the é stay, then comes the ellipsis.
  const Case cases[] = {
      {"plain name", "Sala", "Sala (1a2b3c4d)"},
      {"accents kept", "Escritório ☕", "Escritório ☕ (1a2b3c4d)"},
      {"empty name", "", "? (1a2b3c4d)"},
      {"only blanks", "  \n ", "? (1a2b3c4d)"},
      {"line break and tab become spaces", "Sa\nla\tX", "Sa la X (1a2b3c4d)"},
      {"right-to-left override cannot reorder the id", "Sala\xE2\x80\xAE", "Sala (1a2b3c4d)"},
      {"invalid byte becomes a space", "Sa\xFFla", "Sa la (1a2b3c4d)"},
      {"forty characters kept whole", forty, forty + " (1a2b3c4d)"},
      {"longer name cut with an ellipsis", forty + "yyyy (ffffffff)", forty + "… (1a2b3c4d)"},
      {"cut counts characters, not bytes", std::string(41, 'a').replace(39, 1, "é"),
       std::string(39, 'a') + "é… (1a2b3c4d)"},
      {"a forged id in the name is followed by the real one", "Sala (ffffffff)",
       "Sala (ffffffff) (1a2b3c4d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(pair_shown_name(c.hello_name, id), c.shown);
  }
}

}  // namespace
}  // namespace tovra
