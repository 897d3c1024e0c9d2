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
  EXPECT_EQ(autostart_enabled().value(), false);

  ASSERT_TRUE(enable_autostart("/opt/vantiro/vantiro").has_value());
  EXPECT_EQ(autostart_enabled().value(), true);
  auto text = test::read_file(path).value();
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
  EXPECT_EQ(autostart_enabled().value(), false);
}

TEST(Autostart, NoFolderWithoutHome) {
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(autostart_entry_path().has_value());
  EXPECT_FALSE(enable_autostart("/v").has_value());
}

}  // namespace
}  // namespace tovra::shell
