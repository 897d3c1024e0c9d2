/*
 * Exercises the choice of the configuration folder, the permissions put on it and on trees below
 * it, and the copying of an ordinary folder's files to another place. Environment variables belong
 * to the whole process, so the tests set them through scoped objects and keep their files in
 * scratch folders. Modes under test are set with chmod, since what creation gives depends on the
 * umask. Status lines come from a bus receiver that has to be subscribed before the calls that
 * publish.
 */
#include "state/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "state/event_bus.h"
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
  // The rows run from the strongest variable to the weakest. TOVRA_HOME is taken as it stands,
  // XDG_CONFIG_HOME counts only when absolute, and HOME gets .config/tovra added. A value passed
  // over hands the choice to the next variable: "/bad\xff" with "/xdg" gives /xdg/tovra.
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
    // The three variables are controlled in every row, so a value from the account running the
    // tests cannot decide the result.
    ScopedEnv tovra_home("TOVRA_HOME", c.tovra_home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

TEST(ConfigDir, NeverPackagedAndNeverCreated) {
  ScratchDir dir;
  // Two missing levels: had config_dir created its answer, the outer folder "a" would exist at the
  // end.
  ScopedEnv home("TOVRA_HOME", (dir / "a" / "b").string());
  EXPECT_FALSE(package_family_name());
  EXPECT_FALSE(is_packaged());
  EXPECT_FALSE(packaged_config_dir());
  EXPECT_EQ(config_dir(), dir / "a" / "b");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

// The lines the status line said about `folder` since `events` was made.
std::vector<std::string> lines_about(mpsc::Receiver<UiEvent>& events,
                                     const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  // Empties the receiver and drops events that do not match, so a second call sees only what came
  // after the first. The match is by substring: asking about a folder also finds lines about
  // folders beneath it.
  while (auto event = events.try_recv()) {
    if (auto* log = std::get_if<ui_event::Log>(&*event);
        log && log->text.find(folder.string()) != std::string::npos) {
      lines.push_back(log->text);
    }
  }
  return lines;
}

mode_t mode_of(const std::filesystem::path& path) {
  // lstat describes a link itself, not its target. The struct starts zeroed, so a failed call
  // gives mode 0 beside the reported failure.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ConfigDir, CreatedFolderIsPrivateAndAnOpenOneIsClosedOnce) {
  ScratchDir dir;
  auto events = subscribe_events();
  ASSERT_TRUE(create_config_folder(dir / "x" / "y" / "tovra"));
  EXPECT_EQ(mode_of(dir / "x" / "y" / "tovra"), 0700u);
  // With a slash at the end the last path component is empty; the folder before it must still end
  // up 0700.
  ASSERT_TRUE(create_config_folder((dir / "slash" / "tovra").string() + "/"));
  EXPECT_EQ(mode_of(dir / "slash" / "tovra"), 0700u);
  EXPECT_EQ(lines_about(events, dir.path()), std::vector<std::string>{}) << "made private: no line";
  // config_dir answers with an empty path when TOVRA_HOME is empty, so that path has to be
  // accepted here.
  EXPECT_TRUE(create_config_folder(""));
  write_file(dir / "file", "");
  EXPECT_FALSE(create_config_folder(dir / "file"));

  // A folder others may read or enter is closed to them, and the status line says so once.
  struct Case {
    const char* name;
    mode_t before, after;
  };
  // The result is the old mode with the group's and others' bits removed. The owner's bits are
  // kept, not filled in: 0555 becomes 0500, not 0700.
  for (const Case& c : {Case{"open", 0755, 0700}, Case{"read by the group", 0740, 0700},
                        Case{"entered by others", 0701, 0700}, Case{"private", 0700, 0700},
                        Case{"owner without write", 0555, 0500}}) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    ASSERT_TRUE(create_config_folder(folder));
    // The second call finds the folder already closed and must stay silent; the comparison below
    // allows one line in total.
    ASSERT_TRUE(create_config_folder(folder));
    EXPECT_EQ(mode_of(folder), c.after);
    const auto lines = lines_about(events, folder);
    if (c.before == c.after) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                           "a pasta de configuração {} podia ser lida por outros usuários; agora "
                           "só este usuário tem acesso a ela",
                           folder.string())});
    }
    ::chmod(folder.c_str(), 0700);
  }
  // One others may change is refused, and left as it is.
  std::filesystem::create_directory(dir / "shared");
  // Write access for others is an error, not something to correct: 0777 stays 0777, where 0755
  // above was closed and accepted.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
  EXPECT_FALSE(create_config_folder(dir / "shared"));
  EXPECT_EQ(mode_of(dir / "shared"), 0777u);
}

TEST(ConfigDir, KeepPrivateClosesATreeToOthersAndFollowsNoLink) {
  ScratchDir dir;
  const auto tree = dir / "paginas";
  std::filesystem::create_directories(tree / "localstorage" / "deep");
  write_file(tree / "localstorage" / "app.localstorage", "e-mail");
  write_file(tree / "tool", "");
  write_file(dir / "outside", "");
  std::filesystem::create_symlink(dir / "outside", tree / "link");
  struct Case {
    std::filesystem::path path;
    mode_t before, after;
  };
  // Owner bits survive here too, so the tool keeps its execute bit (0755 to 0700) while the data
  // file goes from 0644 to 0600. The outside file can be reached only through the link, and its
  // unchanged 0644 shows that the link was not followed.
  const Case cases[] = {
      {tree, 0755, 0700},
      {tree / "localstorage", 0755, 0700},
      {tree / "localstorage" / "deep", 0777, 0700},
      {tree / "localstorage" / "app.localstorage", 0644, 0600},
      {tree / "tool", 0755, 0700},
      {dir / "outside", 0644, 0644},
  };
  for (const Case& c : cases) ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0) << c.path;
  keep_private(tree);
  for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  EXPECT_TRUE(std::filesystem::is_symlink(tree / "link"));
  keep_private(dir / "missing");  // nothing there: nothing happens
}

// Both folders are only paths until something creates them. put makes the source on first use and
// the fixture never makes the destination, so a test can tell from the destination's existence
// whether a migration wrote there.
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
  // An empty file has to arrive as well; its check below expects empty text, not a missing file.
  put("aviso-bandeja-visto", "");
  // A regular file that still stays behind: being regular is not enough, the name decides too.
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

// An identity at the destination stops the whole copy, not just that one file. Otherwise the old
// peers.json would land beside keys it does not belong to.
TEST_F(Migration, NothingWhenDestinationHasAnIdentity) {
  put("identity.json", "velha");
  put("peers.json", "[]");
  std::filesystem::create_directories(destination());
  write_file(destination() / "identity.json", "própria");
  migrate_config_from(source(), destination());
  EXPECT_EQ(read_file(destination() / "identity.json"), "própria");
  EXPECT_FALSE(std::filesystem::exists(destination() / "peers.json"));
}

// The source's identity.json is the condition for copying at all. Without it even the destination
// folder is not created.
TEST_F(Migration, NothingWhenSourceHasNoIdentity) {
  put("peers.json", "[]");
  put("settings.json", "{}");
  migrate_config_from(source(), destination());
  EXPECT_FALSE(std::filesystem::exists(destination()));
}

TEST_F(Migration, SourceIsTheOrdinaryFolder) {
  // migrate_config is given only the destination and finds the source itself, here through
  // XDG_CONFIG_HOME with tovra added.
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  std::filesystem::create_directories(dir_ / "xdg" / "tovra");
  write_file(dir_ / "xdg" / "tovra" / "identity.json", "id");
  migrate_config(destination());
  EXPECT_EQ(read_file(destination() / "identity.json"), "id");
}

}  // namespace
}  // namespace tovra
