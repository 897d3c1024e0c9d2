// Which glyph the tray icon takes from the desktop's colour preference.
#include "logic/panel_theme.h"

#include <gtest/gtest.h>

namespace tovra::shell {
namespace {

TEST(PanelTheme, PortalFirstThenTheSetting) {
  struct Case {
    const char* name;
    // 2 means light and 1 dark whatever the setting says, so 2 with "prefer-dark" is still light.
    // 0, the unknown 7 and no answer all leave the choice to the setting.
    std::optional<uint32_t> portal;
    // Compared exactly, case included: "prefer-light" gives light, while "Prefer-Light", "default"
    // and no value at all end up dark.
    std::optional<std::string_view> setting;
    bool light;
  };
  const std::vector<Case> cases = {
      {"portal light", 2u, "prefer-dark", true},
      {"portal dark", 1u, "prefer-light", false},
      {"portal without preference, setting light", 0u, "prefer-light", true},
      {"no portal, setting light", std::nullopt, "prefer-light", true},
      {"no portal, setting default", std::nullopt, "default", false},
      {"no portal, setting dark", std::nullopt, "prefer-dark", false},
      {"unknown portal value", 7u, "prefer-light", true},
      {"unknown setting", std::nullopt, "Prefer-Light", false},
      {"nothing answers", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(light_panel(c.portal, c.setting), c.light);
  }
}

}  // namespace
}  // namespace tovra::shell
