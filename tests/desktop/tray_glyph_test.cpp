/*
 * Checks the choice between a dark and a light desktop scheme and the tray picture drawn for each.
 * The scheme comes from ranked hints, and the pixel test then feeds each scheme to the drawing
 * function and samples single points.
 */
#include "logic/tray_glyph.h"

#include <gtest/gtest.h>

namespace tovra::shell {
namespace {

TEST(TrayGlyph, SchemeFromThePortalThenGtk) {
  struct Case {
    const char* name;
    SchemeHints hints;
    ColourScheme scheme;
  };
  // Portal values 1 and 2 settle the matter. Any other value, or none, falls back to GTK: a dark
  // preference or "dark" in the theme name, in any case, means dark, and another theme name means
  // light. "Adwaita" and an empty name tell nothing, so dark is the default.
  for (const Case& c : {
           Case{"portal dark beats a light theme", {1, false, "Arc"}, ColourScheme::dark},
           Case{"portal light beats a dark theme", {2, true, "Adwaita-dark"}, ColourScheme::light},
           Case{"portal without preference: the theme decides",
                {0, false, "Arc"},
                ColourScheme::light},
           Case{"GTK's own theme tells nothing", {0, false, "Adwaita"}, ColourScheme::dark},
           Case{"an unknown portal value: the theme decides",
                {7, false, "Breeze-Dark"},
                ColourScheme::dark},
           Case{"no portal, dark preference", {std::nullopt, true, "Adwaita"}, ColourScheme::dark},
           Case{"no portal, dark theme name",
                {std::nullopt, false, "Yaru:dark"},
                ColourScheme::dark},
           Case{"no portal, light theme name", {std::nullopt, false, "Arc"}, ColourScheme::light},
           Case{"nothing known", {std::nullopt, false, ""}, ColourScheme::dark},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colour_scheme(c.hints), c.scheme);
  }
}

TEST(TrayGlyph, WhiteOnDarkDarkOnLight) {
  struct Case {
    ColourScheme scheme;
    uint8_t shade;
  };
  for (const Case& c : {Case{ColourScheme::dark, 0xff}, Case{ColourScheme::light, 0x20}}) {
    auto pixels = tray_glyph_pixels(c.scheme);
    // The size must hold before `at` computes pointers into the buffer.
    ASSERT_EQ(pixels.size(), size_t{kTrayGlyphSide} * kTrayGlyphSide * 4);
    // Rows run one after another with 4 bytes per pixel, alpha first and then the colour channels.
    auto at = [&](int x, int y) { return &pixels[(size_t(y) * kTrayGlyphSide + x) * 4]; };
    // The centre dot and the ring are opaque in the scheme's shade; the corner and the gap between
    // them are transparent.
    for (auto [x, y] : {std::pair{32, 32}, std::pair{32, 8}}) {
      EXPECT_EQ(at(x, y)[0], 0xff);
      EXPECT_EQ(at(x, y)[1], c.shade);
      EXPECT_EQ(at(x, y)[2], c.shade);
      EXPECT_EQ(at(x, y)[3], c.shade);
    }
    // Only alpha is compared, since colour does not show where a pixel is transparent.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{32, 18}}) EXPECT_EQ(at(x, y)[0], 0);
  }
}

}  // namespace
}  // namespace tovra::shell
