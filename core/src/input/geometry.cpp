/*
 * Monitor arithmetic on half-open boxes and inclusive last pixels; the box functions use exclusive
 * far edges, while covers and nearest_monitor measure to the last column and row.
 */
#include "input/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovra {
namespace {

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<Bounds> bounds_of(std::span<const Rect> monitors) {
  if (monitors.empty()) return std::nullopt;
  Bounds b{monitors[0].x, monitors[0].y, monitors[0].right(), monitors[0].bottom()};
  for (const Rect& m : monitors.subspan(1)) {
    b.x0 = std::min<int64_t>(b.x0, m.x);
    b.y0 = std::min<int64_t>(b.y0, m.y);
    b.x1 = std::max(b.x1, m.right());
    b.y1 = std::max(b.y1, m.bottom());
  }
  return b;
}

std::optional<Rect> monitors_bounds(std::span<const Rect> monitors) {
  auto b = bounds_of(monitors);
  if (!b) return std::nullopt;
  // Width and height are saturated separately from the origin: a box from -2000000000 to
  // 2000000000 is 4000000000 wide and comes back as 2147483647.
  return Rect{saturate(b->x0), saturate(b->y0), saturate(b->width()), saturate(b->height())};
}

double clamp_between(double value, double lo, double hi) {
  // Tested first because comparisons with NaN are false, so min and max would not reliably bring
  // it into the range.
  if (std::isnan(value)) return lo;
  return std::max(lo, std::min(value, hi));
}

bool covers(const Rect& m, double px, double py) {
  return static_cast<double>(m.x) <= px && px <= static_cast<double>(last_column(m)) &&
         static_cast<double>(m.y) <= py && py <= static_cast<double>(last_row(m));
}

size_t nearest_monitor(std::span<const Rect> monitors, double px, double py) {
  size_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i];
    // Zero while the point is within the monitor's columns. For columns 0 to 1919, px 1925 gives 6
    // and px -3 gives 3.
    double dx = std::max({0.0, m.x - px, px - static_cast<double>(last_column(m))});
    double dy = std::max({0.0, m.y - py, py - static_cast<double>(last_row(m))});
    double distance = dx + dy;
    // The strict comparison keeps the earlier monitor on a tie.
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tovra
