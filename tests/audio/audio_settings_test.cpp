/*
 * Pins the JSON text of AudioSettings in both directions, then the file that carries it, whose
 * folder comes from TOVRA_HOME, and lastly the output volume, the clocks and the activity lists.
 * Decoding is all or nothing: one bad member and loading gives the defaults. Saving either
 * replaces the file or leaves the old one in place. Volume and activity outlive the calls that set
 * them, so their tests put them back.
 */
#include "audio/audio_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include "audio/activity.h"
#include "audio/audio_clock.h"
#include "kit/clock.h"
#include "kit/mpsc.h"
#include "state/event_bus.h"
#include "support/file_fault.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

constexpr AudioSettings kDefaults{};

TEST(AudioSettingsJson, ReaderCases) {
  struct Case {
    const char* scenario;
    const char* text;
    std::optional<AudioSettings> expected;  // none: the decode fails
  };
  // Designated initializers leave the unnamed members at their defaults, so each equality also
  // checks the members that the text leaves out.
  const Case cases[] = {
      {"empty object: every default", "{}", kDefaults},
      {"only listen", R"({"listen": true})", AudioSettings{.listen = true}},
      {"any order, all members",
       R"({"since": 1734567890123, "volume": 0.25, "mute_source": true, "listen": true})",
       AudioSettings{.listen = true, .mute_source = true, .volume = 0.25f, .since = 1734567890123}},
      {"unknown member skipped whatever its value", R"({"extra": [1, 2], "mute_source": true})",
       AudioSettings{.mute_source = true}},
      {"volume above 1 is not clamped", R"({"volume": 2.5})", AudioSettings{.volume = 2.5f}},
      {"integer volume", R"({"volume": 0})", AudioSettings{.volume = 0.0f}},
      {"largest since", R"({"since": 18446744073709551615})",
       AudioSettings{.since = std::numeric_limits<uint64_t>::max()}},
      {"white space after the object", "{}\n \t", kDefaults},
      {"member given twice", R"({"volume": 0.5, "volume": 0.7})", std::nullopt},
      {"listen as a number", R"({"listen": 1})", std::nullopt},
      {"mute_source as a text", R"({"mute_source": "true"})", std::nullopt},
      {"volume as null", R"({"volume": null})", std::nullopt},
      {"negative since", R"({"since": -1})", std::nullopt},
      {"fractional since", R"({"since": 1.5})", std::nullopt},
      {"since beyond 64 bits", R"({"since": 18446744073709551616})", std::nullopt},
      {"characters after the object", R"({} x)", std::nullopt},
      {"an array is not the file", "[true, false, 1.0, 0]", std::nullopt},
      {"not JSON", "listen=true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto got = deserialize_audio_settings(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The table shows only that a repeated member fails; this shows that it fails for that reason
  // and that the message names the member.
  auto twice = deserialize_audio_settings(R"({"volume": 0.5, "volume": 0.7})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `volume`"), std::string::npos)
      << twice.error().message();
}

TEST(AudioSettingsJson, WriterTextsAndVolumeDigits) {
  // The whole text is compared, so member order, two-space indentation and the absence of a final
  // newline are all part of the format.
  EXPECT_EQ(serialize_audio_settings(kDefaults),
            "{\n  \"listen\": false,\n  \"mute_source\": false,\n  \"volume\": 1.0,\n  \"since\": "
            "0\n}");
  EXPECT_EQ(serialize_audio_settings(AudioSettings{
                .listen = true, .mute_source = true, .volume = 0.1f, .since = 1734567890123}),
            "{\n  \"listen\": true,\n  \"mute_source\": true,\n  \"volume\": 0.1,\n  \"since\": "
            "1734567890123\n}");
  // The shortest digits of the 32-bit value, not of its widening to 64 bits (0.1f is
  // 0.10000000149011612 as a double).
  struct Case {
    float volume;
    const char* written;
  };
  const Case cases[] = {{0.0f, "0.0"}, {0.5f, "0.5"},   {1.0f / 3, "0.33333334"}, {2.5f, "2.5"},
                        {0.7f, "0.7"}, {1e-6f, "1e-6"}, {-0.0f, "-0.0"},          {3e38f, "3e38"}};
  for (const Case& c : cases) {
    std::string text = serialize_audio_settings(AudioSettings{.volume = c.volume});
    // The key in front and the comma and line break behind make the match cover the entire number:
    // 0.5 cannot pass for 0.55. This relies on volume not being the last member.
    EXPECT_NE(text.find(std::string("\"volume\": ") + c.written + ",\n"), std::string::npos)
        << text;
    auto back = deserialize_audio_settings(text);
    ASSERT_TRUE(back) << text;
    // Floats compare -0.0 equal to 0.0, so the sign of zero is checked by the text above and not
    // here.
    EXPECT_EQ(back->volume, c.volume) << text;
  }
}

class AudioSettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_ / "config"; }
  std::filesystem::path file() const { return folder() / "audio.json"; }
  ScratchDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one reads dir_'s
  // path.
  ScopedEnv home_{"TOVRA_HOME", (dir_ / "config").string()};
};

TEST_F(AudioSettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(audio_settings_path(), file());
  EXPECT_EQ(load_audio_settings(), kDefaults);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(AudioSettingsFile, SaveCreatesTheFolderAndLoadReadsItBack) {
  const AudioSettings s{.listen = true, .mute_source = false, .volume = 0.35f, .since = 42};
  ASSERT_TRUE(save_audio_settings(s));
  EXPECT_EQ(read_file(file()), serialize_audio_settings(s));
  EXPECT_EQ(load_audio_settings(), s);
  // Only audio.json and the writers' lock file remain: the temporary sibling was renamed.
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "audio.json" || name == "audio.json.lock") << name;
  }
}

TEST_F(AudioSettingsFile, UndecodableFileGivesEveryDefaultAndStaysAsItIs) {
  std::filesystem::create_directories(folder());
  // The two volumes agree, yet the repetition alone makes the text undecodable. The valid listen
  // ahead of it must not survive into the result.
  const std::string twice = R"({"listen": true, "volume": 0.5, "volume": 0.5})";
  write_file(file(), twice);
  EXPECT_EQ(load_audio_settings(), kDefaults);
  EXPECT_EQ(read_file(file()), twice);
}

// A volume that is not a number would be written as null, which the reader refuses as a whole:
// listening, muting and since would all fall back to their defaults at the next load.
TEST_F(AudioSettingsFile, VolumeThatIsNotFiniteIsRefusedAndTheFileKept) {
  // Every member differs from its default, so a reload that fell back would be noticed whichever
  // member it lost.
  const AudioSettings kept{.listen = true, .mute_source = true, .volume = 0.5f, .since = 7};
  ASSERT_TRUE(save_audio_settings(kept));
  for (float volume :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    AudioSettings bad = kept;
    bad.volume = volume;
    auto saved = save_audio_settings(bad);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("volume inválido"), std::string::npos);
    EXPECT_EQ(load_audio_settings(), kept);
  }
}

TEST_F(AudioSettingsFile, WriteFailureNamesTheFileAndKeepsTheOldOne) {
  const AudioSettings old{.listen = true};
  ASSERT_TRUE(save_audio_settings(old));
  for (FileStep step : {FileStep::create_temp, FileStep::write, FileStep::sync, FileStep::rename}) {
    test::FileFault fault(step, ENOSPC);
    auto saved = save_audio_settings(AudioSettings{.volume = 0.5f});
    ASSERT_FALSE(saved);
    // The text is the same for the four steps: it names the destination, not the temporary
    // sibling, followed by the system's words for ENOSPC.
    EXPECT_EQ(saved.error().chain(), "gravando " + file().string() + ": No space left on device");
  }
  EXPECT_EQ(load_audio_settings(), old);
}

TEST(OutputVolume, ClampedScaledAndRoundedHalfAwayFromZero) {
  struct Case {
    float volume;
    uint32_t per_mille;
  };
  // The result stays within 0 and 1000: 2.5 gives 1000, not 2500. 0.0005 scales to 0.5 and rounds
  // up to 1, while 0.9994 scales to 999.4 and gives 999. NaN needs a result of its own, since
  // converting it to an integer is undefined in C++.
  const Case cases[] = {{0.25f, 250},
                        {2.5f, 1000},
                        {1.0f, 1000},
                        {-1.0f, 0},
                        {0.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 1000},
                        {0.0005f, 1},
                        {0.9994f, 999}};
  for (const Case& c : cases) {
    set_output_volume(c.volume);
    EXPECT_EQ(output_volume_per_mille(), c.per_mille) << c.volume;
  }
  // The value stays set after the test, so full volume is put back for whatever runs next in this
  // process.
  set_output_volume(1.0f);
}

TEST(AudioClock, MicrosecondsOnTheMonotonicClockAndWallMilliseconds) {
  uint64_t first = monotonic_us();
  uint64_t second = monotonic_us();
  EXPECT_GE(second, first);
  uint64_t wall = unix_time_ms();
  uint64_t reference = SystemClock::instance().unix_millis();
  EXPECT_LE(wall, reference);
  // A clock counting in seconds would give a number about a thousand times smaller and fail here.
  EXPECT_GT(wall, 1'600'000'000'000u);
}

// Empties the queue without waiting: try_recv gives nothing once no event is left, which ends the
// loop.
std::vector<UiEvent> drain(mpsc::Receiver<UiEvent>& events) {
  std::vector<UiEvent> out;
  while (auto event = events.try_recv()) out.push_back(std::move(*event));
  return out;
}

TEST(AudioActivity, ListsInInsertionOrderAndGuardsRemoveOneEntryEach) {
  auto events = subscribe_events();
  {
    auto a = add_audio_activity(AudioActivityKind::playing, "A");
    auto b = add_audio_activity(AudioActivityKind::playing, "B");
    auto snapshot = audio_activity();
    EXPECT_EQ(snapshot.playing, "A, B");
    EXPECT_EQ(snapshot.sending, std::nullopt);
    a.reset();
    EXPECT_EQ(audio_activity().playing, "B");

    auto first = add_audio_activity(AudioActivityKind::sending, "Mesa");
    // Held in an optional so that reset() destroys the guard, which checks removal by the
    // destructor; a.reset() above used the guard's own method.
    std::optional<AudioActivityGuard> second =
        add_audio_activity(AudioActivityKind::sending, "Mesa");
    EXPECT_EQ(audio_activity().sending, "Mesa, Mesa");
    second.reset();
    EXPECT_EQ(audio_activity().sending, "Mesa");
    // A guard moved elsewhere removes its entry once, from where it went.
    AudioActivityGuard moved = std::move(first);
    EXPECT_EQ(audio_activity().sending, "Mesa");
  }
  // The block's end destroyed b and moved, and an empty list reads as no value, not as an empty
  // text.
  auto snapshot = audio_activity();
  EXPECT_EQ(snapshot.playing, std::nullopt);
  EXPECT_EQ(snapshot.sending, std::nullopt);
  // Every addition and every removal told the pages.
  auto seen = drain(events);
  // Four additions and four removals (a, second, then moved and b at the block's end) make 8; the
  // move from first adds none. Other kinds of event are passed over.
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(),
                    [](const UiEvent& e) { return std::holds_alternative<ui_event::Changed>(e); }),
      8);
}

}  // namespace
}  // namespace tovra
