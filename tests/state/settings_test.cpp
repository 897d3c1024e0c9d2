/*
 * Checks how a Settings record becomes JSON text and comes back, and how that text is loaded from
 * and saved to disk. The SettingsJson cases work on text in memory, measured against golden files
 * and literal strings. The SettingsFile cases go through load_settings and save_settings, which
 * are led to a scratch folder by the TOVRA_HOME variable. Both groups share golden_record as their
 * fully filled value. Texts and error messages are compared exactly, so a change of layout, number
 * format or wording fails here.
 */
#include "state/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "state/event_bus.h"
#include "state/state_file.h"
#include "support/file_fault.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// kA sorts before kB because '0' is below '5'; golden_record depends on that when it inserts kB
// first.
const std::string kA = "00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899";
const std::string kB = "5f9c2a1be0d34c7788aa0e21d4b6f3c9017e5a2b8c4d6f1e0a9b8c7d6e5f4a3b";

// Must stay equal to testdata state/settings.json. A field changed here needs the same change in
// that file, or the golden test and the save test both fail.
Settings golden_record() {
  Settings s;
  s.input = false;
  s.paused = true;
  s.mode = PassMode::ctrl;
  s.corners = false;
  // Inserted out of order: the file lists the map in byte order of the keys.
  s.placement[kB] = Placement{.edge = Edge::right, .offset = 1.0, .x = {}, .y = {}, .at = 0};
  // This entry has x and y while the one for kB has neither, so the golden text covers both forms
  // of a placement.
  s.placement[kA] =
      Placement{.edge = Edge::top, .offset = 0.25, .x = -1.5, .y = 0.1, .at = 1734567890123};
  s.language = "pt-BR";
  s.welcomed = true;
  // Also inserted in reverse key order. The two entries cover a monitor that is absent and one
  // that is set.
  s.phone_screens["bb"] = PhoneScreen{.computer = "", .monitor = std::nullopt, .at = 0};
  s.phone_screens["aa"] = PhoneScreen{.computer = kB, .monitor = 2, .at = 1734567890999};
  s.translate_shortcuts = false;
  s.super_host = true;
  s.super_host_audio = SuperHostAudio{.listen = true, .mute_source = false};
  return s;
}

// Each golden text is checked in both directions. A writer and a reader that changed together
// would still round-trip, so the stored bytes are what reveals a change of format.
TEST(SettingsJson, GoldenTextsByteForByte) {
  auto golden = read_file(test::testdata("state/settings.json"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(settings_json(golden_record()), *golden);
  EXPECT_EQ(parse_settings(*golden), golden_record());

  auto defaults = read_file(test::testdata("state/settings-default.json"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(settings_json(Settings{}), *defaults);
  EXPECT_EQ(parse_settings(*defaults), Settings{});
}

TEST(SettingsJson, NumbersAndTexts) {
  Settings s;
  // The values pin the number format: 0.0 keeps its fraction, and the exponents are written 1e16
  // and 1e-7, where printf's %g would give 1e+16 and 1e-07.
  s.placement["p"] = Placement{.edge = Edge::bottom, .offset = 0.0, .x = 1e16, .y = 1e-7, .at = 5};
  s.language = "idioma \"x\"\n";
  std::string text = settings_json(s);
  EXPECT_NE(text.find("\"offset\": 0.0,\n      \"x\": 1e16,\n      \"y\": 1e-7,\n"),
            std::string::npos)
      << text;
  auto back = parse_settings(text);
  ASSERT_TRUE(back) << back.error().chain();
  // If the key were lost, operator[] would insert a default Placement and the comparison would
  // fail instead of reading a missing entry.
  EXPECT_EQ(back->placement["p"], s.placement["p"]);
  EXPECT_NE(text.find("\"language\": \"idioma \\\"x\\\"\\n\""), std::string::npos) << text;
}

// JSON has no notation for NaN or infinity, so finite_placement replaces them before writing. An
// offset becomes 0.5, 1.0 or 0.0, while x and y go together: {1.5, inf} is stored with neither,
// because half a position is no position.
TEST(SettingsJson, NumbersThatAreNotFiniteAreNeverWritten) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* scenario;
    Placement given;
    // Expected twice: straight from finite_placement, and again after writing `given` and reading
    // it back. It holds no NaN, since NaN is unequal even to itself.
    Placement stored;
  };
  const Case cases[] = {
      {"offset not a number: the default",
       {Edge::left, nan, {}, {}, 3},
       {Edge::left, 0.5, {}, {}, 3}},
      {"offset infinite: that end", {Edge::top, inf, {}, {}, 3}, {Edge::top, 1.0, {}, {}, 3}},
      {"offset minus infinite: the start",
       {Edge::top, -inf, {}, {}, 3},
       {Edge::top, 0.0, {}, {}, 3}},
      {"x not a number: no free position",
       {Edge::right, 0.2, nan, 0.4, 3},
       {Edge::right, 0.2, {}, {}, 3}},
      {"y infinite: no free position",
       {Edge::right, 0.2, 1.5, inf, 3},
       {Edge::right, 0.2, {}, {}, 3}},
      {"x alone and infinite", {Edge::right, 0.2, -inf, {}, 3}, {Edge::right, 0.2, {}, {}, 3}},
      {"finite numbers stay", {Edge::bottom, 0.7, -1.5, 2.5, 3}, {Edge::bottom, 0.7, -1.5, 2.5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(finite_placement(c.given), c.stored);
    Settings s;
    s.placement["p"] = c.given;
    std::string text = settings_json(s);
    // The round trip alone would miss some of these. A NaN offset written as null reads back as
    // 0.5, and a lone infinite x written as null reads back as none, both equal to `stored`.
    for (const char* member : {"\"offset\": null", "\"x\": null", "\"y\": null"}) {
      EXPECT_EQ(text.find(member), std::string::npos) << text;
    }
    auto back = parse_settings(text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->placement["p"], c.stored);
  }
  // Files written before keep reading as they did: a null offset is the default, a null x or y
  // is none.
  auto old = parse_settings(
      R"({"placement": {"p": {"edge": "left", "offset": null, "x": null, "y": 2, "at": 1}}})");
  ASSERT_TRUE(old) << old.error().chain();
  // y keeps its 2.0 although x is null: the reader does not drop the one because the other is
  // missing.
  EXPECT_EQ(old->placement["p"], (Placement{Edge::left, 0.5, std::nullopt, 2.0, 1}));
}

// The position is part of the expected error. In the "key twice" row column 23 is the closing
// quote of the second "input"; in "placement without edge" column 33 is the brace that closes the
// entry, the first point where the member is known to be missing.
TEST(SettingsJson, ReaderTable) {
  struct Case {
    const char* scenario;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Accepted rows come first and show what the reader tolerates: unknown members, null for an
  // optional value, absent members. The rest cover wrong types, repeated keys and numbers out of
  // range; 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"unknown member skipped", R"({"cor": {"x": [1, 2]}, "input": false})", ""},
      {"language null", R"({"language": null})", ""},
      {"placement with edge only", R"({"placement": {"a": {"edge": "left"}}})", ""},
      {"unknown member inside an entry", R"({"placement": {"a": {"edge": "top", "z": 1}}})", ""},
      {"phone screen monitor null",
       R"({"phone_screens": {"a": {"computer": "", "monitor": null}}})", ""},
      {"mode as a unit map", R"({"mode": {"touch": null}})", ""},
      {"white space around", " \n{}\r\n\t ", ""},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"not json", "{input: true}", "key must be a string at line 1 column 2"},
      {"an array", "[]", "invalid type: sequence, expected struct Settings at line 1 column 2"},
      {"a string", "\"x\"",
       "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"text after the object", "{} {}", "trailing characters at line 1 column 4"},
      {"key twice", R"({"input": true, "input": true})",
       "duplicate field `input` at line 1 column 23"},
      {"input a string", R"({"input": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
      {"mode names no PassMode", R"({"mode": "shove"})",
       "unknown variant `shove`, expected one of `push`, `touch`, `ctrl` at line 1 column 16"},
      {"mode upper case", R"({"mode": "Push"})",
       "unknown variant `Push`, expected one of `push`, `touch`, `ctrl` at line 1 column 15"},
      {"placement without edge", R"({"placement": {"a": {"offset": 1}}})",
       "missing field `edge` at line 1 column 33"},
      {"placement a list", R"({"placement": []})",
       "invalid type: sequence, expected a map at line 1 column 16"},
      {"edge names no Edge", R"({"placement": {"a": {"edge": "middle"}}})",
       "unknown variant `middle`, expected one of `left`, `right`, `top`, `bottom` at line 1 "
       "column 37"},
      {"negative at", R"({"placement": {"a": {"edge": "left", "at": -1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {"fractional at", R"({"placement": {"a": {"edge": "left", "at": 1.5}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {"key twice inside an entry", R"({"placement": {"a": {"edge": "left", "edge": "top"}}})",
       "duplicate field `edge` at line 1 column 43"},
      {"phone screen without computer", R"({"phone_screens": {"a": {"monitor": 1}}})",
       "missing field `computer` at line 1 column 38"},
      {"monitor past 32 bits",
       R"({"phone_screens": {"a": {"computer": "", "monitor": 4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {"three booleans", R"({"super_host_audio": [true, false, true]})",
       "invalid length 3, expected a tuple of size 2 at line 1 column 40"},
      {"one boolean", R"({"super_host_audio": [true]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 27"},
      {"not booleans", R"({"super_host_audio": [1, 0]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"language a number", R"({"language": 1})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto settings = parse_settings(c.text);
    if (c.error.empty()) {
      // Accepted rows prove only that parsing succeeds, not which values result. The streamed
      // message is evaluated only on failure, so error() is not called on a good result.
      EXPECT_TRUE(settings) << settings.error().chain();
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().chain(), c.error);
    }
  }
}

TEST(SettingsJson, DefaultsForAbsentMembers) {
  auto settings = parse_settings(
      R"({"placement": {"a": {"edge": "left"}}, "phone_screens": {"p": {"computer": "c"}}})");
  ASSERT_TRUE(settings);
  Settings expected;
  expected.placement["a"] = Placement{.edge = Edge::left, .offset = 0.5, .x = {}, .y = {}, .at = 0};
  expected.phone_screens["p"] = PhoneScreen{.computer = "c", .monitor = std::nullopt, .at = 0};
  EXPECT_EQ(*settings, expected);
  std::string text = settings_json(*settings);
  // x and y without a value are left out of the text, whereas a missing monitor is written as
  // null. The closing brace in the expected string proves that nothing follows "at".
  EXPECT_NE(
      text.find("\"a\": {\n      \"edge\": \"left\",\n      \"offset\": 0.5,\n      \"at\": 0\n"
                "    }"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"computer\": \"c\",\n      \"monitor\": null,\n      \"at\": 0"),
            std::string::npos);
  EXPECT_EQ(text.find("super_host_audio"), std::string::npos);
}

// gtest builds a new fixture for each test, so each starts with its own scratch folder. The config
// folder inside it does not exist until a test stores or saves something.
class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "config" / "settings.json"; }
  // Writes the text directly, without save_settings, so that a test can start from content the
  // program would not write itself.
  void store(const std::string& text) {
    // The configuration folder as the program makes it: private, so no line says it was closed.
    std::filesystem::create_directories(file().parent_path());
    // owner_all is mode 0700. create_directories alone would leave the mode to the umask.
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
    write_file(file(), text);
  }
  // Must stay above home_, whose initializer uses dir_: members are constructed in the order of
  // their declaration.
  ScratchDir dir_;
  ScopedEnv home_{"TOVRA_HOME", (dir_ / "config").string()};
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
  EXPECT_EQ(load_settings(), Settings{});
  // Checks the folder and not just the file: loading must not leave even an empty config folder
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
}

// The config folder is absent at the start, so the save succeeds only if it creates the folder
// itself.
TEST_F(SettingsFile, SaveCreatesTheFolderAndRoundTrips) {
  ASSERT_TRUE(save_settings(golden_record()));
  EXPECT_EQ(read_file(file()), read_file(test::testdata("state/settings.json")));
  EXPECT_EQ(load_settings(), golden_record());
}

// One bad member discards the whole record: the readable "input" and "welcomed" values are not
// taken over. Loading leaves the file in place; it is the next save that moves it to .danificado.
TEST_F(SettingsFile, UnusableFileGivesEveryDefaultAndStaysUntilSaved) {
  const std::string bad = R"({"input": false, "welcomed": true, "mode": "shove"})";
  store(bad);
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_EQ(read_file(file()), bad);
  // Subscribed before the save, because the event checked below reports the move that the save
  // makes.
  auto events = subscribe_events();
  Settings changed;
  changed.welcomed = true;
  ASSERT_TRUE(save_settings(changed));
  EXPECT_EQ(read_file(file().string() + ".danificado"), bad);
  EXPECT_EQ(load_settings(), changed);
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  // The message carries the parse error of the old text; column 50 is the closing quote of "shove"
  // in `bad`. std::get throws if the event is of another kind, which gtest reports as a failure.
  EXPECT_EQ(std::get<ui_event::Log>(*event).text,
            "settings.json não pôde ser lido (unknown variant `shove`, expected one of `push`, "
            "`touch`, `ctrl` at line 1 column 50) e foi guardado como settings.json.danificado");
}

// A system error says nothing about the content of the file, so a save that meets one must stop.
// Treating a failed read as damage would move a good file aside.
TEST_F(SettingsFile, ASaveThatMeetsASystemErrorChangesNothing) {
  const std::string good = settings_json(golden_record());
  const std::string bad = R"({"mode": "shove"})";
  struct Case {
    const char* scenario;
    // Refers to `good` or `bad` above, which outlive the table.
    const std::string& stored;
    FileStep step;
    int error;
  };
  const Case cases[] = {
      {"good file, open fails", good, FileStep::open, EMFILE},
      {"good file, read fails", good, FileStep::read, EIO},
      {"good file, sync fails", good, FileStep::sync, EIO},
      {"damaged file, read fails", bad, FileStep::read, EIO},
      {"damaged file, write fails", bad, FileStep::write, ENOSPC},
      {"damaged file, rename fails", bad, FileStep::rename, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    store(c.stored);
    // The lambda confines the fault to this one save. It is gone before the checks below and
    // before the next row stores its file.
    auto saved = [&] {
      test::FileFault fault(c.step, c.error);
      return save_settings(Settings{});
    }();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), std::strerror(c.error));
    EXPECT_EQ(read_file(file()), c.stored);
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".danificado"));
  }
}

// An unknown member does not make a file damaged: "input" is still read and nothing is set aside.
// The save writes only what the record holds, so "antigo" disappears.
TEST_F(SettingsFile, UnknownMembersAreGoneAfterTheNextSave) {
  store(R"({"input": false, "antigo": 1})");
  Settings loaded = load_settings();
  EXPECT_FALSE(loaded.input);
  ASSERT_TRUE(save_settings(loaded));
  auto text = read_file(file());
  EXPECT_EQ(text->find("antigo"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".danificado"));
}

TEST_F(SettingsFile, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<Settings> records(8);
  for (size_t i = 0; i < records.size(); ++i) {
    // Each record has a key of its own, from 64 times 'a' to 64 times 'h', so a mixture of two
    // records equals none of them.
    records[i].placement[std::string(64, static_cast<char>('a' + i))] =
        Placement{.edge = Edge::right, .offset = 0.5, .x = {}, .y = {}, .at = i};
  }
  std::vector<std::thread> threads;
  for (const auto& record : records) {
    // The reference points into `records`, which must not change size until the threads are
    // joined.
    threads.emplace_back([&record] {
      for (int round = 0; round < 10; ++round) ASSERT_TRUE(save_settings(record));
    });
  }
  for (auto& thread : threads) thread.join();
  Settings loaded = load_settings();
  // A torn file would load as the defaults, which have no placement and so match none of the eight
  // records.
  EXPECT_NE(std::find(records.begin(), records.end(), loaded), records.end());
  // A writer that met a half-written file would have taken it for damaged and set it aside.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".danificado"));
}

}  // namespace
}  // namespace tovra
