#include "state/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

TEST(ConfigDir, ChoiceTable) {
  struct Case {
    const char* scenario;
    std::optional<std::string> tovra_home, xdg_config_home, home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"TOVRA_HOME unchanged, even missing", "/nao/existe/ainda", "/xdg", "/casa",
       "/nao/existe/ainda"},
      {"TOVRA_HOME relative stays relative", "rel/dir", "/xdg", "/casa", "rel/dir"},
      {"TOVRA_HOME empty: the current directory", "", "/xdg", "/casa", ""},
      {"TOVRA_HOME not UTF-8 is passed over", "/bad\xff", "/xdg", "/casa", "/xdg/tovra"},
      {"XDG_CONFIG_HOME", std::nullopt, "/xdg", "/casa", "/xdg/tovra"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "xdg", "/casa", "/casa/.config/tovra"},
      {"empty XDG_CONFIG_HOME is ignored", std::nullopt, "", "/casa", "/casa/.config/tovra"},
      {"HOME", std::nullopt, std::nullopt, "/casa", "/casa/.config/tovra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScopedEnv tovra_home("TOVRA_HOME", c.tovra_home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

TEST(ConfigDir, NeverPackagedAndNeverCreated) {
  ScratchDir dir;
  ScopedEnv home("TOVRA_HOME", (dir / "a" / "b").string());
  EXPECT_FALSE(package_family_name());
  EXPECT_FALSE(is_packaged());
  EXPECT_FALSE(packaged_config_dir());
  EXPECT_EQ(config_dir(), dir / "a" / "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(ConfigDir, CreatedFolderIsPrivateExistingOneIsLeftAlone) {
  ScratchDir dir;
  ASSERT_TRUE(create_config_folder(dir / "x" / "y" / "tovra"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "x" / "y" / "tovra").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(create_config_folder(dir / "open"));
  ASSERT_EQ(::stat((dir / "open").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_TRUE(create_config_folder((dir / "slash" / "tovra").string() + "/"));
  ASSERT_EQ(::stat((dir / "slash" / "tovra").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_config_folder(""));
  write_file(dir / "file", "");
  EXPECT_FALSE(create_config_folder(dir / "file"));
}

class Migration : public ::testing::Test {
 protected:
  std::filesystem::path source() const { return dir_ / "ordinary"; }
  std::filesystem::path destination() const { return dir_ / "packaged" / "LocalCache" / "tovra"; }
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(source());
    write_file(source() / name, text);
  }
  ScratchDir dir_;
};

TEST_F(Migration, CopiesRegularFilesAndSkipsFoldersAndLinks) {
  put("identity.json", "id");
  put("settings.json", "s");
  put("aviso-bandeja-visto", "");
  put("outro.txt", "not copied");
  std::filesystem::create_directory(source() / "peers.json");
  std::filesystem::create_symlink(source() / "settings.json", source() / "audio.json");
  migrate_config_from(source(), destination());
  EXPECT_EQ(read_file(destination() / "identity.json"), "id");
  EXPECT_EQ(read_file(destination() / "settings.json"), "s");
  EXPECT_EQ(read_file(destination() / "aviso-bandeja-visto"), "");
  EXPECT_FALSE(std::filesystem::exists(destination() / "peers.json"));
  EXPECT_FALSE(std::filesystem::exists(destination() / "audio.json"));
  EXPECT_FALSE(std::filesystem::exists(destination() / "outro.txt"));
  EXPECT_EQ(read_file(source() / "identity.json"), "id");  // the source stays
}

TEST_F(Migration, NothingWhenDestinationHasAnIdentity) {
  put("identity.json", "velha");
  put("peers.json", "[]");
  std::filesystem::create_directories(destination());
  write_file(destination() / "identity.json", "própria");
  migrate_config_from(source(), destination());
  EXPECT_EQ(read_file(destination() / "identity.json"), "própria");
  EXPECT_FALSE(std::filesystem::exists(destination() / "peers.json"));
}

TEST_F(Migration, NothingWhenSourceHasNoIdentity) {
  put("peers.json", "[]");
  put("settings.json", "{}");
  migrate_config_from(source(), destination());
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(Migration, SourceIsTheOrdinaryFolder) {
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  std::filesystem::create_directories(dir_ / "xdg" / "tovra");
  write_file(dir_ / "xdg" / "tovra" / "identity.json", "id");
  migrate_config(destination());
  EXPECT_EQ(read_file(destination() / "identity.json"), "id");
}

}  // namespace
}  // namespace tovra
