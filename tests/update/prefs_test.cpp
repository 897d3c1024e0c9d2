#include "update/prefs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "input/x11_idle.h"
#include "state/event_bus.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

TEST(UpdatePrefs, FileTexts) {
  struct Case {
    std::string_view text;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {R"({"automatica":false})", false},
      {R"({"automatica":true})", true},
      {R"({"automatica":false,"x":[1,2]})", false},
      {" \t\r\n{\"automatica\":false}\n ", false},
      {"[false]", false},
      {R"({"automatica":"no"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"automatica":false,"automatica":false})", std::nullopt},
      {R"({"automatica":false}x)", std::nullopt},
      {"[false,true]", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"({"automatica":fal)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_update_prefs(c.text), c.flag) << c.text;
}

TEST(UpdatePrefs, WrittenWholeThroughTheStateFileWriter) {
  ScratchDir scratch;
  ScopedEnv home("TOVRA_HOME", (scratch / "config").string());
  EXPECT_TRUE(read_update_prefs());  // no file: on

  auto events = subscribe_events();
  ASSERT_TRUE(write_update_prefs(false));
  EXPECT_EQ(read_file(scratch / "config/atualizacao.json"), R"({"automatica":false})");
  EXPECT_FALSE(read_update_prefs());
  bool changed = false;
  while (auto event = events.try_recv()) {
    changed = changed || std::holds_alternative<ui_event::Changed>(*event);
  }
  EXPECT_TRUE(changed);

  // The file is replaced by a rename, never rewritten in place: a reader holding the old file
  // keeps reading it whole.
  struct stat before {};
  ASSERT_EQ(::stat((scratch / "config/atualizacao.json").c_str(), &before), 0);
  ASSERT_TRUE(write_update_prefs(true));
  struct stat after {};
  ASSERT_EQ(::stat((scratch / "config/atualizacao.json").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(scratch / "config/atualizacao.json"), R"({"automatica":true})");
  EXPECT_TRUE(read_update_prefs());
}

TEST(UpdatePrefs, DamagedFileKeepsTheLastChoice) {
  ScratchDir scratch;
  ScopedEnv home("TOVRA_HOME", scratch.path().string());
  const auto path = scratch / "atualizacao.json";

  // Nothing seen yet in this folder: a damaged file reads as on.
  write_file(path, R"({"automatica":fa)");
  EXPECT_TRUE(read_update_prefs());

  ASSERT_TRUE(write_update_prefs(false));
  for (std::string damage : {R"({"automatica":fa)", "", R"({"automatica":"no"})"}) {
    write_file(path, damage);
    EXPECT_FALSE(read_update_prefs()) << damage;
  }
  // A good file is believed again, and then kept as the last choice.
  write_file(path, "[true]");
  EXPECT_TRUE(read_update_prefs());
  write_file(path, "{");
  EXPECT_TRUE(read_update_prefs());

  // A folder under the name: the write keeps it aside and puts the file in place.
  ASSERT_TRUE(write_update_prefs(false));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(read_update_prefs());
  ASSERT_TRUE(write_update_prefs(true));
  EXPECT_EQ(read_file(path), R"({"automatica":true})");
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "atualizacao.json.danificado"));
}

// The newest manifest seen shares the file with the flag: each write keeps the other, and a file
// without the record (as earlier versions wrote it) or with anything else under it holds none.
TEST(UpdatePrefs, NewestManifestSharesTheFileWithTheFlag) {
  const std::vector<std::pair<std::string, std::optional<NewestManifest>>> texts = {
      {R"({"automatica":false})", std::nullopt},
      {R"({"automatica":true,"mais_recente":{"versao":"0.5.0","data":"2026-03-01"}})",
       NewestManifest{"0.5.0", "2026-03-01"}},
      {R"({"mais_recente":{"data":"2026-03-01","versao":"0.5.0","x":1}})",
       NewestManifest{"0.5.0", "2026-03-01"}},
      {R"({"mais_recente":{"versao":"0.5.0"}})", NewestManifest{"0.5.0", ""}},
      {R"({"mais_recente":{"versao":""}})", std::nullopt},
      {R"({"mais_recente":{"versao":5}})", std::nullopt},
      {R"({"mais_recente":{"versao":"0.5.0","versao":"0.6.0"}})", std::nullopt},
      {R"({"mais_recente":{"versao":"0.5.0"},"mais_recente":{"versao":"0.6.0"}})", std::nullopt},
      {R"({"mais_recente":["0.5.0",""]})", std::nullopt},
      {R"([false])", std::nullopt},
      {R"({"mais_recente":{"versao":"0.5.0"})", std::nullopt},
  };
  for (const auto& [text, newest] : texts) EXPECT_EQ(parse_newest_manifest(text), newest) << text;

  ScratchDir scratch;
  ScopedEnv home("TOVRA_HOME", scratch.path().string());
  const auto path = scratch / "atualizacao.json";
  const NewestManifest seen{"0.5.0", "2026-03-01 \"noite\""};
  ASSERT_TRUE(write_newest_manifest(path, seen));
  EXPECT_EQ(
      read_file(path),
      R"({"automatica":true,"mais_recente":{"versao":"0.5.0","data":"2026-03-01 \"noite\""}})");
  ASSERT_TRUE(write_update_prefs(false));
  EXPECT_FALSE(read_update_prefs());
  EXPECT_EQ(read_newest_manifest(path), seen);
  ASSERT_TRUE(write_newest_manifest(path, NewestManifest{"0.6.0", ""}));
  EXPECT_FALSE(read_update_prefs());
  EXPECT_EQ(read_file(path), R"({"automatica":false,"mais_recente":{"versao":"0.6.0","data":""}})");
  // A damaged file gives way to the record, and the last choice stays.
  write_file(path, R"({"automatica":fa)");
  ASSERT_TRUE(write_newest_manifest(path, seen));
  EXPECT_FALSE(read_update_prefs());
  EXPECT_EQ(read_newest_manifest(path), seen);
}

TEST(UpdatePrefs, MovedMarkerIsTakenOnce) {
  ScratchDir scratch;
  ScopedEnv home("TOVRA_HOME", scratch.path().string());
  EXPECT_FALSE(take_moved_marker());
  write_file(scratch / "atualizacao-movido", "");
  EXPECT_TRUE(take_moved_marker());
  EXPECT_FALSE(take_moved_marker());
  EXPECT_FALSE(std::filesystem::exists(scratch / "atualizacao-movido"));
}

TEST(IdleSeconds, FromTheDisplayOrNone) {
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(idle_seconds(), std::nullopt);
  }
  test::Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb indisponível";
  ScopedEnv display("DISPLAY", xvfb.name());
  // A server that has just started has seen no input: its idle time is its age, a few seconds.
  auto idle = idle_seconds();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 600u);
}

}  // namespace
}  // namespace tovra
