/*
 * Picks light or dark for the tray icon and draws the icon in memory. The scheme is settled by the
 * first hint that decides, in a fixed order, and the pixel routine uses it only to choose the
 * shade, so the shape is the same in both.
 */
#include "logic/tray_glyph.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace tovra::shell {

namespace {

constexpr uint32_t kPortalDark = 1;
constexpr uint32_t kPortalLight = 2;
constexpr uint8_t kDarkGlyph = 0x20;

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

ColourScheme colour_scheme(const SchemeHints& hints) {
  // An empty optional equals neither constant, so a missing portal answer, 0 or an unknown value
  // falls through to the GTK hints.
  if (hints.portal == kPortalDark) return ColourScheme::dark;
  if (hints.portal == kPortalLight) return ColourScheme::light;
  std::string theme = lower_case(hints.theme_name);
  // Tested before the "adwaita" comparison, which matches the whole name: "Adwaita-dark" ends
  // here.
  if (hints.prefer_dark || theme.find("dark") != std::string::npos) return ColourScheme::dark;
  // GTK's own theme is what every desktop without a theme of its choice reports (GNOME's dark top
  // bar among them): it says nothing about the panel.
  if (!theme.empty() && theme != "adwaita") return ColourScheme::light;
  return ColourScheme::dark;
}

std::vector<uint8_t> tray_glyph_pixels(ColourScheme scheme) {
  constexpr int kSide = kTrayGlyphSide;
  uint8_t shade = scheme == ColourScheme::dark ? 0xff : kDarkGlyph;
  // Zero-filled, so pixels skipped below keep alpha 0.
  std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Measured from the pixel's centre: (56, 32) gives dx 24.5, dy 0.5, inside the ring.
      double dx = x + 0.5 - kSide / 2.0, dy = y + 0.5 - kSide / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      bool on = (r > 20 && r < 28) || r < 8;
      if (!on) continue;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * kSide + x) * 4];
      p[0] = 0xff;
      p[1] = p[2] = p[3] = shade;
    }
  }
  return pixels;
}

}  // namespace tovra::shell
