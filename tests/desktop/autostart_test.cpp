/*
 * Exercises the desktop entry that starts the program at log-in, from the choice of its folder to
 * its rewriting after the program moves. Each test that touches the disk points XDG_CONFIG_HOME or
 * HOME at a scratch folder first, because the functions find the entry through these variables.
 * The text functions are tested without files: one builds an entry for a path, the other reads the
 * path back, and the move test relies on both to tell whether an entry still fits.
 */
#include "logic/autostart.h"

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace tovra::shell {
namespace {

using test::ScopedEnv;
using test::ScratchDir;

TEST(Autostart, EntryIsWrittenReadAndRemoved) {
  ScratchDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  auto path = dir.path() / "autostart" / "vantiro.desktop";
  EXPECT_EQ(autostart_entry_path().value(), path);
  // A missing entry is a plain "off", not an error.
  EXPECT_EQ(autostart_enabled().value(), false);

  ASSERT_TRUE(enable_autostart("/opt/vantiro/vantiro").has_value());
  EXPECT_EQ(autostart_enabled().value(), true);
  auto text = test::read_file(path).value();
  // The newlines on both sides make this match a whole line, so nothing may precede Exec or follow
  // the argument.
  EXPECT_NE(text.find("\nExec=\"/opt/vantiro/vantiro\" --fundo\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;

  ASSERT_TRUE(disable_autostart().has_value());
  EXPECT_EQ(autostart_enabled().value(), false);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Switching off again is no error.
  EXPECT_TRUE(disable_autostart().has_value());
}

TEST(Autostart, ExecutablePathIsQuotedForTheEntryFormat) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, backtick, dollar or
  // backslash, then the entry's string format doubles each backslash: a dollar ends up behind two,
  // and a single backslash becomes four. A percent sign is doubled, as it would otherwise start a
  // field code.
  for (const Case& c : {Case{"/home/ana/meus programas/vantiro",
                             "Exec=\"/home/ana/meus programas/vantiro\" --fundo"},
                        Case{"/x/100%/v$a`r\"", "Exec=\"/x/100%%/v\\\\$a\\\\`r\\\\\"\" --fundo"},
                        Case{"/x\\y", "Exec=\"/x\\\\\\\\y\" --fundo"}}) {
    EXPECT_NE(autostart_entry_text(c.path).find(std::string("\n") + c.exec + "\n"),
              std::string::npos)
        << autostart_entry_text(c.path);
  }
}

TEST(Autostart, HomeIsTheFallbackAndAHiddenEntryIsOff) {
  ScratchDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  auto path = dir.path() / ".config" / "autostart" / "vantiro.desktop";
  EXPECT_EQ(autostart_entry_path().value(), path);
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, "[Desktop Entry]\nHidden=true\n");
  // The file exists, so its content has to be read to tell on from off.
  EXPECT_EQ(autostart_enabled().value(), false);
}

TEST(Autostart, NoFolderWithoutHome) {
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(autostart_entry_path().has_value());
  // With neither variable there is nowhere to write, and enabling reports that as a failure.
  EXPECT_FALSE(enable_autostart("/v").has_value());
}

TEST(Autostart, EntryNamesItsExecutable) {
  // Whatever the entry writes, the same path reads back.
  for (const char* path : {"/opt/vantiro/vantiro", "/home/ana/meus programas/vantiro",
                           "/x/100%/v$a`r\"", "/x\\y", "/x/ação/vantiro"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(autostart_entry_executable(autostart_entry_text(path)), std::filesystem::path(path));
  }
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::filesystem::path> executable;
  };
  // An unquoted path ends at the first space, which leaves the argument out. An Exec that is
  // absent, empty or never closed gives no path at all rather than a partial one.
  for (const Case& c : {
           Case{"unquoted, with arguments", "[Desktop Entry]\nExec=/usr/bin/vantiro --fundo\n",
                "/usr/bin/vantiro"},
           Case{"the format's escaped space, quoted", "Exec=\"/a\\sb\" --fundo\n", "/a b"},
           Case{"no Exec key", "[Desktop Entry]\nName=Vantiro\n", std::nullopt},
           Case{"empty Exec", "Exec=\n", std::nullopt},
           Case{"quote never closed", "Exec=\"/a/b --fundo\n", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autostart_entry_executable(c.text), c.executable);
  }
}

// The program at `now` finds the entry that the table's case left: rewritten for `now` only when
// start at log-in is on and the program moved.
TEST(Autostart, FollowsTheProgramAfterAMove) {
  ScratchDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  auto now = dir.path() / "novo" / "vantiro";
  auto elsewhere = dir.path() / "outro" / "vantiro";
  for (const auto& program : {now, elsewhere}) {
    std::filesystem::create_directories(program.parent_path());
    test::write_file(program, "");
  }
  // Never created on disk, unlike the two programs above; that alone makes an entry naming it
  // stale.
  auto gone = dir.path() / "antigo" / "vantiro";
  auto entry = dir.path() / "config" / "autostart" / "vantiro.desktop";
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no entry
    bool moved;
    bool rewritten;
  };
  for (const Case& c : {
           // Either reason is enough for an active entry: its program is gone, or the caller says
           // it moved. The second case is rewritten although it already names the right path.
           Case{"entry for a program no longer there", autostart_entry_text(gone), false, true},
           Case{"the update says it moved", autostart_entry_text(now), true, true},
           Case{"entry for this program", autostart_entry_text(now), false, false},
           Case{"entry for another copy that is still there", autostart_entry_text(elsewhere),
                false, false},
           Case{"start at log-in off: moved or not", std::nullopt, true, false},
           Case{"a hidden entry stays hidden",
                "[Desktop Entry]\nExec=\"" + gone.string() + "\" --fundo\nHidden=true\n", true,
                false},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; removing a file that does not exist is no error here.
    std::filesystem::remove(entry);
    if (c.entry) {
      std::filesystem::create_directories(entry.parent_path());
      test::write_file(entry, *c.entry);
    }
    auto result = refresh_autostart_after_move(now, c.moved);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(*result, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(test::read_file(entry).value(), autostart_entry_text(now));
    } else if (c.entry) {
      // Compared in full, so an entry that is hidden or belongs to another copy must stay exactly
      // as it was.
      EXPECT_EQ(test::read_file(entry).value(), *c.entry);
    } else {
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
  }
}

}  // namespace
}  // namespace tovra::shell
