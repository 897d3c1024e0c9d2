#include "logic/panel_theme.h"

namespace tovra::shell {

bool light_panel(std::optional<uint32_t> portal_scheme, std::optional<std::string_view> setting) {
  // A portal that states a preference settles it; "no preference" leaves it to the setting.
  if (portal_scheme == 1u) return false;
  if (portal_scheme == 2u) return true;
  return setting == "prefer-light";
}

}  // namespace tovra::shell
