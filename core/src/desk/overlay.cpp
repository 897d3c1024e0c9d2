/*
 * Lays out a row of overlay items, paints it into a pixel buffer with cairo and Pango, and tells
 * which item a point falls on. The order is layout_overlay_items, then render_overlay with the
 * same items and that layout, then hit_test on the rectangles in the frame. Layout works in
 * unscaled units; rendering applies the scale, so the hit rectangles are in pixels of the finished
 * frame. Items, layout rectangles and hits are matched by index. The widths reserved in layout
 * must agree with the offsets at which draw_item paints.
 */
#include "desk/overlay.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/utf8.h"

namespace tovra::desk {
namespace {

constexpr const char* kFontFamily = "Inter, Sans";
constexpr uint32_t kAmber = 0xFFC531;
constexpr uint32_t kDarkInk = 0x141416;
constexpr uint32_t kLightInk = 0xF4F4F6;
constexpr uint32_t kAccents[] = {0x4C8DFF, 0xFF5FA2, 0x2FC4B2};

void set_colour(cairo_t* cr, uint32_t rgb, double alpha = 1) {
  // Splits 0xRRGGBB into cairo's 0..1 channels: 0xFFC531 gives 255, 197 and 49, so about 1.0, 0.77
  // and 0.19.
  cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                        (rgb & 0xFF) / 255.0, alpha);
}

void rounded_rect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  // The radius is held to half the shorter side, so the corner arcs cannot overlap: a 20 by 10
  // rectangle asked for 8 gets 5. An inverted rectangle gets 0 instead of a negative radius.
  r = std::max(0.0, std::min(r, std::min(x1 - x0, y1 - y0) / 2));
  // Starts a fresh sub-path; otherwise cairo_arc would draw a line from a current point left by
  // earlier drawing. The four arcs then run clockwise from the top right, and cairo joins them
  // with the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void pill(cairo_t* cr, const ItemRect& r, uint32_t rgb, double alpha) {
  // A radius of half the height turns both ends into semicircles when the item is wider than tall.
  rounded_rect(cr, r.left, r.top, r.right, r.bottom, (r.bottom - r.top) / 2);
  set_colour(cr, rgb, alpha);
  cairo_fill(cr);
}

void fill_circle(cairo_t* cr, double x, double y, double radius, uint32_t rgb, double alpha) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, radius, 0, 2 * M_PI);
  set_colour(cr, rgb, alpha);
  cairo_fill(cr);
}

void stroke_path(cairo_t* cr, std::initializer_list<std::pair<double, double>> points, uint32_t rgb,
                 double width) {
  bool first = true;
  for (auto [x, y] : points) {
    if (first) {
      cairo_move_to(cr, x, y);
    } else {
      cairo_line_to(cr, x, y);
    }
    first = false;
  }
  set_colour(cr, rgb);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

PangoFontDescription* font(double size, int weight) {
  PangoFontDescription* description = pango_font_description_from_string(kFontFamily);
  // An absolute size is in the drawing's own units, so the screen's font resolution does not
  // change it and the text keeps to the layout's numbers. The caller frees the description.
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(weight));
  return description;
}

// One line of text in the rectangle, centred vertically; centred or leading horizontally.
void draw_text(cairo_t* cr, const std::string& text, const ItemRect& r, double size, int weight,
               uint32_t rgb, bool centred) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = font(size, weight);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  // Pango needs valid UTF-8, and labels may hold arbitrary bytes. The length passed on is that of
  // the converted text.
  const std::string valid = lossy_utf8(text);
  pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
  // The width limit serves both the ellipsis, which cuts text too long for the rectangle, and the
  // centring. Pango counts in units of 1/PANGO_SCALE.
  pango_layout_set_width(layout, static_cast<int>(std::max(0.0, r.right - r.left) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  set_colour(cr, rgb);
  cairo_move_to(cr, r.left, (r.top + r.bottom) / 2 - h / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void draw_badge(cairo_t* cr, double x, double y, uint32_t number, uint32_t circle, uint32_t ink) {
  fill_circle(cr, x, y, 11, circle, 1);
  // The text box is 22 high like the circle but sits half a unit higher, which places the digits
  // at y - 0.5.
  draw_text(cr, std::to_string(number), {x - 11, y - 11.5, x + 11, y + 10.5}, 11.5, 600, ink, true);
}

void draw_item(cairo_t* cr, const OverlayItem& item, const ItemRect& r, bool hovered) {
  const double cy = (r.top + r.bottom) / 2;
  if (std::holds_alternative<overlay_item::Mark>(item)) {
    fill_circle(cr, (r.left + r.right) / 2, cy, 17, 0xFFFFFF, 0.06);
    // Everything in the mark is placed relative to qx and qy, so it moves with the item's
    // rectangle. The frames are drawn first and the two filled triangles over them; the triangles
    // share one edge and differ in shade.
    const double qx = r.left + 7;
    const double qy = r.top + 9;
    struct Frame {
      double x0, y0, x1, y1;
      uint32_t rgb;
    };
    for (const Frame& f : {Frame{qx, qy + 2, qx + 10, qy + 9, 0x2FC4B2},
                           Frame{qx + 5.5, qy, qx + 15.5, qy + 7, 0x4C8DFF},
                           Frame{qx + 9, qy + 6, qx + 19, qy + 13, 0xFF5FA2}}) {
      rounded_rect(cr, f.x0, f.y0, f.x1, f.y1, 1.8);
      set_colour(cr, f.rgb);
      cairo_set_line_width(cr, 1.5);
      cairo_stroke(cr);
    }
    cairo_move_to(cr, qx + 9, qy + 5.5);
    cairo_line_to(cr, qx + 15.5, qy + 10.5);
    cairo_line_to(cr, qx + 12, qy + 11.1);
    cairo_close_path(cr);
    set_colour(cr, kAmber);
    cairo_fill(cr);
    cairo_move_to(cr, qx + 9, qy + 5.5);
    cairo_line_to(cr, qx + 12, qy + 11.1);
    cairo_line_to(cr, qx + 10.6, qy + 14.5);
    cairo_close_path(cr);
    set_colour(cr, 0xD9980F);
    cairo_fill(cr);
  } else if (const auto* chip = std::get_if<overlay_item::DeskChip>(&item)) {
    // Hovered and active chips look the same: amber ground, dark badge, amber number. Otherwise
    // the ground is faint white and the badge has the chip's own accent.
    const bool lit = hovered || chip->active;
    if (chip->compact) {
      fill_circle(cr, r.left + 17, cy, 17, lit ? kAmber : 0xFFFFFF, lit ? 1 : 0.08);
    } else {
      pill(cr, r, lit ? kAmber : 0xFFFFFF, lit ? 1 : 0.08);
      // Text starts at 36, clear of the badge, which spans 6 to 28, and stops 10 before the right
      // edge. These 46 units fit in the 50 that layout adds to the label's width.
      draw_text(cr, chip->label, {r.left + 36, r.top, r.right - 10, r.bottom}, 13, lit ? 600 : 400,
                lit ? kDarkInk : kLightInk, false);
    }
    draw_badge(cr, r.left + 17, cy, chip->number, lit ? kDarkInk : chip->accent,
               lit ? kAmber : 0xFFFFFF);
  } else if (std::holds_alternative<overlay_item::HomeButton>(item)) {
    pill(cr, r, hovered ? kAmber : 0xFFFFFF, hovered ? 1 : 0.08);
    const uint32_t ink = hovered ? kDarkInk : kLightInk;
    const double px = r.left + 12;
    const double py = cy - 8;
    stroke_path(cr, {{px + 1.5, py + 7.5}, {px + 8, py + 2}, {px + 14.5, py + 7.5}}, ink, 1.6);
    stroke_path(
        cr,
        {{px + 3.5, py + 6.5}, {px + 3.5, py + 14}, {px + 12.5, py + 14}, {px + 12.5, py + 6.5}},
        ink, 1.6);
    draw_text(cr, kHomeText, {r.left + 35, r.top, r.right - 10, r.bottom}, 13, 600, ink, false);
  } else if (std::holds_alternative<overlay_item::CloseButton>(item)) {
    const double cx = r.left + 17;
    fill_circle(cr, cx, cy, 17, 0xFF5FA2, hovered ? 0.9 : 0.22);
    const uint32_t cross = hovered ? 0xFFFFFF : 0xFFB3D1;
    stroke_path(cr, {{cx - 5, cy - 5}, {cx + 5, cy + 5}}, cross, 1.8);
    stroke_path(cr, {{cx + 5, cy - 5}, {cx - 5, cy + 5}}, cross, 1.8);
  } else if (const auto* label = std::get_if<overlay_item::Label>(&item)) {
    fill_circle(cr, r.left + 16, cy, 4, kAmber, 1);
    draw_text(cr, label->text, {r.left + 28, r.top, r.right - 8, r.bottom}, 12, 600, kLightInk,
              false);
  }
}

int saturate(double value) {
  // NaN passes through std::clamp, and converting it or an out-of-range double to int is undefined
  // behaviour. A value of 1e12 becomes the largest int.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp(value, double(std::numeric_limits<int>::min()),
                                     double(std::numeric_limits<int>::max())));
}

}  // namespace

OverlayLayout layout_overlay_items(const std::vector<OverlayItem>& items, const TextWidth& width) {
  // A row of labels alone is lower and has no padding. An empty list also counts as labels only
  // and gives a 28 by 28 layout without items.
  const bool labels_only = std::ranges::all_of(items, [](const OverlayItem& item) {
    return std::holds_alternative<overlay_item::Label>(item);
  });
  const double row = labels_only ? 26 : 34;
  const double pad = labels_only ? 0 : 6;
  OverlayLayout layout;
  double x = pad;
  double right = 0;
  for (const OverlayItem& item : items) {
    // 34 is the diameter of the round items: the mark, a compact chip and the close button. The
    // others add their fixed parts to the measured text.
    double w = 34;
    if (const auto* chip = std::get_if<overlay_item::DeskChip>(&item)) {
      if (!chip->compact) w = width(chip->label, 13) + 50;
    } else if (std::holds_alternative<overlay_item::HomeButton>(item)) {
      w = width(kHomeText, 13) + 49;
    } else if (const auto* label = std::get_if<overlay_item::Label>(&item)) {
      w = width(label->text, 12) + 42;
    }
    layout.items.push_back({x, pad, x + w, pad + row});
    right = x + w;
    x += w + 6;
  }
  // The 2 extra units leave a margin of 1 on each side, into which render_overlay shifts the
  // items. A mark and a compact chip take 6..40 and 46..80, so the width is 80 + 6 + 2 = 88 and
  // the height 12 + 34 + 2 = 48.
  layout.width = std::ceil(std::max(row, right + pad)) + 2;
  layout.height = std::ceil(2 * pad + row) + 2;
  return layout;
}

double pango_text_width(const std::string& text, double size) {
  const std::string valid = lossy_utf8(text);
  // Fallback for when there is no font map or text measures as zero wide: 0.55 of the size per
  // character, so 4 characters at 13 give 28.6.
  const double estimate = size * double(g_utf8_strlen(valid.c_str(), -1)) * 0.55;
  PangoFontMap* map = pango_cairo_font_map_get_default();
  if (map == nullptr) return estimate;
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  // Measured at weight 600, the heaviest draw_text is given here, so a chip whose label goes from
  // 400 to 600 when lit need not change its width.
  PangoFontDescription* description = font(size, 600);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  g_object_unref(context);
  const double width = double(logical.width) / PANGO_SCALE;
  return width > 0 || valid.empty() ? width : estimate;
}

uint32_t peer_accent(std::vector<std::string> names, const std::string& name) {
  if (names.empty()) return kAccents[0];
  // Sorting and removing duplicates make the colour independent of the order of names: for {b, a,
  // b}, b is at index 1 and gets the second accent. A fourth name wraps round to the first. A name
  // not in the list gets the first accent too.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto found = std::ranges::find(names, name);
  if (found == names.end()) return kAccents[0];
  return kAccents[size_t(found - names.begin()) % 3];
}

OverlayFrame render_overlay(const std::vector<OverlayItem>& items, const OverlayLayout& layout,
                            std::optional<size_t> hovered, double scale) {
  scale = std::max(scale, 1.0);
  OverlayFrame frame;
  frame.width = std::max(1, saturate(std::ceil(scale * layout.width)));
  frame.height = std::max(1, saturate(std::ceil(scale * layout.height)));
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, frame.width);
  frame.pixels.assign(size_t(stride) * size_t(frame.height), 0);
  // The surface draws straight into frame.pixels without owning it, so the vector must not be
  // resized or replaced until the surface is destroyed.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      frame.pixels.data(), CAIRO_FORMAT_ARGB32, frame.width, frame.height, stride);
  cairo_t* cr = cairo_create(surface);
  // From here on coordinates are layout units; cairo turns them into pixels.
  cairo_scale(cr, scale, scale);
  const double w = layout.width;
  const double h = layout.height;
  rounded_rect(cr, 1, 1, w - 1, h - 1, (h - 2) / 2);
  set_colour(cr, 0x121216, 0.86);
  cairo_fill(cr);
  rounded_rect(cr, 1.5, 1.5, w - 1.5, h - 1.5, (h - 3) / 2);
  set_colour(cr, 0xFFFFFF, 0.14);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  for (size_t i = 0; i < items.size() && i < layout.items.size(); ++i) {
    ItemRect r = layout.items[i];
    r = {r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
    const bool is_mark = std::holds_alternative<overlay_item::Mark>(items[i]);
    // The mark never shows a hover state, yet it still gets a hit rectangle, which keeps hits in
    // step with the item indexes.
    draw_item(cr, items[i], r, hovered == i && !is_mark);
    // Rounded outwards so that partly covered pixels count as hits: at scale 1.5 an item from 7 to
    // 41 gives 10 to 62.
    frame.hits.push_back({saturate(std::trunc(r.left * scale)), saturate(std::trunc(r.top * scale)),
                          saturate(std::ceil(r.right * scale)),
                          saturate(std::ceil(r.bottom * scale))});
  }
  cairo_destroy(cr);
  // Cairo must finish pending drawing before the pixels are read directly.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  // The row stride of cairo may be wider than width × 4: repack tightly for the window.
  if (stride != frame.width * 4) {
    std::vector<uint8_t> tight(size_t(frame.width) * 4 * size_t(frame.height));
    for (int y = 0; y < frame.height; ++y) {
      std::copy_n(frame.pixels.data() + size_t(y) * stride, size_t(frame.width) * 4,
                  tight.data() + size_t(y) * frame.width * 4);
    }
    frame.pixels = std::move(tight);
  }
  return frame;
}

bool write_overlay_png(const OverlayFrame& frame, const std::string& path) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  // Cairo takes a writable pointer, while the frame is const. The stride of width × 4 relies on
  // the tight rows render_overlay produces.
  std::vector<uint8_t> copy = frame.pixels;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      copy.data(), CAIRO_FORMAT_ARGB32, frame.width, frame.height, frame.width * 4);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

std::optional<size_t> hit_test(const std::vector<HitRect>& hits, int x, int y) {
  for (size_t i = 0; i < hits.size(); ++i) {
    const HitRect& r = hits[i];
    // Right and bottom edges are exclusive, so a rectangle from 10 to 62 holds 10 but not 62.
    // Where rectangles overlap, the first one wins.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return i;
  }
  return std::nullopt;
}

}  // namespace tovra::desk
