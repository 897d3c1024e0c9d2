// The tray icon's glyph and its colour: white on a dark desktop, dark on a light one. The scheme
// comes from the desktop portal's appearance setting when a portal answers, else from the GTK
// settings (the dark-theme preference, then the theme's name). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovra::shell {

enum class ColourScheme { dark, light };

// What the desktop says about its scheme. `portal`: org.freedesktop.appearance color-scheme as the
// portal answered it (0 no preference, 1 dark, 2 light), none when no portal answered.
struct SchemeHints {
  std::optional<uint32_t> portal;
  bool prefer_dark = false;     // gtk-application-prefer-dark-theme as the user set it
  std::string_view theme_name;  // gtk-theme-name, "" when unknown
};

// The portal's preference when it states one; else dark when the user prefers dark themes or the
// theme's name says dark ("Adwaita-dark", "Breeze-Dark", "Yaru:dark"); else light when a theme
// other than GTK's own default is named; with nothing to go by, dark (the common panel colour).
ColourScheme colour_scheme(const SchemeHints& hints);

// The glyph's side in pixels.
constexpr int kTrayGlyphSide = 64;

// The glyph (a ring with a dot) for `scheme`: kTrayGlyphSide² pixels of ARGB32 in network byte
// order (alpha, red, green, blue), transparent around it; white on dark, near-black on light.
std::vector<uint8_t> tray_glyph_pixels(ColourScheme scheme);

}  // namespace tovra::shell
