/*
 * Works out window placement, pointer positions and key names from plain numbers and strings,
 * keeping no state. Placement, the portrait test and the picture's rectangle all start from
 * shown_size, so rotation is handled in one place. A pointer position goes through picture_rect
 * first, and phone_point then turns it into fractions of that rectangle.
 */
#include "logic/phone_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovra::shell {

namespace {

constexpr double kWidthShare = 0.9;
constexpr double kHeightShare = 0.88;

// Converting a double outside the target's range is undefined in C++, so NaN, negative and too
// large values are settled before the cast.
uint32_t saturated_unsigned(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

ShownSize shown_size(const PhonePicture& picture) {
  double w = std::max<uint32_t>(picture.width, 1);
  double h = std::max<uint32_t>(picture.height, 1);
  // Both 90 and 270 leave 90 here; 0 and 180 keep the sides as they are.
  if (picture.rotation % 180 == 90) return {h, w};
  return {w, h};
}

bool is_portrait(const PhonePicture& picture) {
  ShownSize shown = shown_size(picture);
  return shown.width <= shown.height;
}

// A 1080 × 2400 picture on a 1920 × 1080 work area at scale 1 has 0.88 × 1080 − 46 = 904.4 for its
// height, which gives a width of 406.98. That is under the 1728 allowed, so the window is 407 ×
// 950 with the bar, and its y lies 65 below the work area's top.
WindowPlace phone_window_place(const PhonePicture& picture, const Area& work, double scale) {
  double bar = kPhoneBarHeight * scale;
  ShownSize shown = shown_size(picture);
  double max_width = kWidthShare * work.width;
  double max_height = kHeightShare * work.height - bar;
  // Multiplying first keeps the results the ones a reader works out by hand.
  double width_at_full_height = max_height * shown.width / shown.height;
  double height_at_full_width = max_width * shown.height / shown.width;
  double width = width_at_full_height, height = max_height;
  if (max_width < width_at_full_height) {
    width = max_width;
    height = height_at_full_width;
  }
  double outer_width = std::round(width);
  double outer_height = std::round(height + bar);
  WindowPlace place;
  place.x = round_saturated(work.x + (work.width - outer_width) * 0.5);
  place.y = round_saturated(work.y + (work.height - outer_height) * 0.5);
  place.width = saturated_unsigned(outer_width);
  place.height = saturated_unsigned(outer_height);
  return place;
}

std::optional<size_t> nearest_monitor(const std::vector<Area>& monitors, const Area& target) {
  std::optional<size_t> best;
  double best_distance = 0;
  double cx = target.x + target.width / 2, cy = target.y + target.height / 2;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Area& m = monitors[i];
    double dx = m.x + m.width / 2 - cx, dy = m.y + m.height / 2 - cy;
    double distance = dx * dx + dy * dy;
    // Squared distances order the same as real ones, so no root is taken; the strict comparison
    // lets the earlier monitor keep a tie.
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

PictureRect picture_rect(const PhonePicture& picture, double view_width, double view_height) {
  if (picture.width == 0 || picture.height == 0) return {0, 0, view_width, view_height};
  ShownSize shown = shown_size(picture);
  // The smaller ratio makes both sides fit: 1080 × 2400 in a 600 × 600 view scales by 0.25 to 270
  // × 600, with 165 free on each side.
  double scale = std::min(view_width / shown.width, view_height / shown.height);
  double w = shown.width * scale, h = shown.height * scale;
  return {(view_width - w) / 2, (view_height - h) / 2, w, h};
}

PhonePoint phone_point(const PictureRect& rect, double view_x, double view_y) {
  PhonePoint point;
  // Written as a negation so that a NaN size is also turned away before the division.
  if (!(rect.width > 0) || !(rect.height > 0)) return point;
  point.x = (view_x - rect.x) / rect.width;
  point.y = (view_y - rect.y) / rect.height;
  point.inside = point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1;
  return point;
}

double clamp_unit(double value) {
  // std::clamp would hand a NaN back, since its comparisons are all false.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

std::optional<std::string> phone_key(std::string_view key_name, bool ctrl_or_logo) {
  if (ctrl_or_logo) return std::nullopt;
  struct Entry {
    std::string_view name;
    std::string_view key;
  };
  static constexpr Entry kKeys[] = {{"Return", "enter"},        {"KP_Enter", "enter"},
                                    {"BackSpace", "backspace"}, {"Tab", "tab"},
                                    {"Escape", "back"},         {"Home", "home"}};
  for (const Entry& entry : kKeys) {
    if (entry.name == key_name) return std::string(entry.key);
  }
  return std::nullopt;
}

}  // namespace tovra::shell
