// The look the island and the Deroz Uzer bar share: a dark translucent pill with a thin light
// border holding a row of rounded items (the program's mark, desk chips with a numbered badge,
// buttons, a label). The layout is plain arithmetic over text widths; the drawing is cairo and
// pango into a premultiplied ARGB picture that an overlay window shows. Sizes are in 1/96 inch
// and scaled by the caller's scale. Each overlay is drawn on its own window's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovra::desk {

namespace overlay_item {
struct Mark {};
struct DeskChip {
  std::string label;
  uint32_t number = 0;
  uint32_t accent = 0;  // 0xRRGGBB
  bool active = false;
  bool compact = false;
};
struct HomeButton {};
struct CloseButton {};
struct Label {
  std::string text;
};
}  // namespace overlay_item

using OverlayItem =
    std::variant<overlay_item::Mark, overlay_item::DeskChip, overlay_item::HomeButton,
                 overlay_item::CloseButton, overlay_item::Label>;

struct ItemRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

struct OverlayLayout {
  double width = 0;
  double height = 0;
  std::vector<ItemRect> items;
};

// The width of a text at a font size, at weight 600.
using TextWidth = std::function<double(const std::string& text, double size)>;

// The row: 34 high with 6 of padding (26 and none when every item is a label), items 6 apart,
// and one unit of margin on each side for the border.
OverlayLayout layout_overlay_items(const std::vector<OverlayItem>& items, const TextWidth& width);

// The width pango gives the text; size × characters × 0.55 when it cannot lay it out.
double pango_text_width(const std::string& text, double size);

// The home button's text.
inline constexpr const char* kHomeText = "Início";

// The accent of a computer among the names shown: blue, pink, teal by sorted distinct name.
uint32_t peer_accent(std::vector<std::string> names, const std::string& name);

struct HitRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// One drawn overlay: premultiplied ARGB pixels (cairo's byte order), its size in pixels and one
// hit rectangle in pixels per item.
struct OverlayFrame {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  std::vector<HitRect> hits;
};

OverlayFrame render_overlay(const std::vector<OverlayItem>& items, const OverlayLayout& layout,
                            std::optional<size_t> hovered, double scale);

// Writes the frame as a PNG file (for looking at); false when it cannot.
bool write_overlay_png(const OverlayFrame& frame, const std::string& path);

// The first item whose hit rectangle holds the point.
std::optional<size_t> hit_test(const std::vector<HitRect>& hits, int x, int y);

}  // namespace tovra::desk
