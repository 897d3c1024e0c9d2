/*
 * Works out window sizes and positions from plain numbers, holding no state. Sizes are logical and
 * positions physical, so each function that mixes them takes the scale and converts before
 * comparing. Results bound for the screen pass through one saturating rounding step.
 */
#include "logic/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovra::shell {

namespace {

constexpr LogicalSize kMainSize{1160, 720};
constexpr LogicalSize kMainMin{900, 520};
constexpr double kWorkAreaMargin = 40;

// The wanted side: the default, or less when the work area is smaller; never below the minimum.
double fit_side(double fallback, double available, double minimum) {
  double wanted = std::isnan(available) ? fallback : std::min(fallback, available);
  // The minimum is applied last and wins, so on a very small work area the result can exceed the
  // space available.
  return std::max(wanted, minimum);
}

}  // namespace

PageWindowSpec page_window_spec(std::string_view label) {
  PageWindowSpec spec;
  if (label == "painel") {
    spec.size = {356, 560};
    spec.centred = false;
    spec.panel = true;
  } else if (label == "parear") {
    spec.size = {660, 430};
  } else if (label == "boas-vindas") {
    spec.size = {660, 470};
  } else if (label == "main") {
    spec.size = kMainSize;
    spec.resizable = true;
    spec.min_size = kMainMin;
  } else {
    // An unknown label still gets a usable window: the main size, but fixed and without a minimum.
    spec.size = kMainSize;
  }
  return spec;
}

std::optional<LogicalSize> fit_main_window(double work_width, double work_height, double scale) {
  // At 1366 × 768 and scale 1 both defaults fit (1326 and 728 are available), so the result is
  // none; at scale 1.25 it is 1052.8 × 574.4.
  LogicalSize size{
      fit_side(kMainSize.width, work_width / scale - kWorkAreaMargin, kMainMin.width),
      fit_side(kMainSize.height, work_height / scale - kWorkAreaMargin, kMainMin.height)};
  if (size == kMainSize) return std::nullopt;
  return size;
}

int32_t round_saturated(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined behaviour. Infinities end at the limits too.
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(rounded);
}

PixelPoint panel_position(const Area& icon, double panel_width, double panel_height,
                          const Area& work, double scale) {
  const double margin = 6 * scale;
  // The high bound is never left of the work area; on a work area narrower than the panel and its
  // margins the low bound would pass it, and the panel then sits at the high bound.
  auto clamp = [](double value, double low, double high) {
    return std::clamp(value, std::min(low, high), high);
  };
  double high_x = std::max(work.x + work.width - panel_width - margin, work.x);
  double x = clamp(icon.x + icon.width / 2 - panel_width / 2, work.x + margin, high_x);
  double high_y = std::max(work.y + work.height - panel_height - margin, work.y);
  // The icon's top edge decides the side. With a 1920 × 1080 work area at the origin, scale 1, a
  // 24 × 24 icon at (1800, 0) and a 356 × 560 panel, y is 0 + 24 + 6 = 30, and x is pulled from
  // 1634 back to 1558.
  double start = icon.y < work.y + work.height / 2 ? icon.y + icon.height + margin
                                                   : icon.y - panel_height - margin;
  double y = clamp(start, work.y + margin, high_y);
  return {round_saturated(x), round_saturated(y)};
}

double panel_height(double wanted) {
  if (std::isnan(wanted)) return 200;
  return std::min(900.0, std::max(200.0, wanted));
}

std::optional<LogicalSize> grown_window(double wanted, double inner_width, double inner_height,
                                        double scale, std::optional<double> work_height) {
  double cap = work_height ? *work_height / scale - kWorkAreaMargin : 900;
  double height = std::isnan(cap) ? wanted : std::min(wanted, cap);
  // Written as a negation so that a NaN height also gives none. A cap below the current height
  // ends here too, so the window never shrinks. At 860 physical and scale 2 the current height is
  // 430: asking for 431 changes nothing, 432 does.
  if (!(height > inner_height / scale + 1)) return std::nullopt;
  return LogicalSize{inner_width / scale, height};
}

PixelPoint identify_position(double x, double y, double w, double h, double scale) {
  // Half of the 220 logical side, in physical pixels: on a 1920 × 1080 monitor at the origin with
  // scale 2, the corner is (740, 320).
  double half = 110 * scale;
  return {round_saturated(x + w / 2 - half), round_saturated(y + h / 2 - half)};
}

}  // namespace tovra::shell
