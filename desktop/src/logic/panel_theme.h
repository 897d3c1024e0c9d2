// Whether the desktop's panels are light, so that the tray icon is drawn dark on them. The
// desktop's colour preference comes from the settings portal ("color-scheme" of
// org.freedesktop.appearance: 0 no preference, 1 dark, 2 light) or, without a portal, from the
// GNOME interface setting ("default", "prefer-dark", "prefer-light"). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::shell {

// The portal's value when it gave one, else the interface setting's; dark unless one of them
// asks for light (an unknown value, or none at all, keeps the dark panel most desktops have).
bool light_panel(std::optional<uint32_t> portal_scheme, std::optional<std::string_view> setting);

}  // namespace tovra::shell
