// Points, sizes and the monitor-list arithmetic that placement, crossing and the virtual cursor
// share. Every sum of coordinates is taken in 64 bits or in f64, so rectangles from a peer cannot
// overflow it. Pure values and functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wire/wire_types.h"

namespace tovra {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct PointF {
  double x = 0;
  double y = 0;
  bool operator==(const PointF&) const = default;
};

struct Size {
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Size&) const = default;
};

// The bounding box of a monitor list with its far edges exclusive, in 64 bits.
struct Bounds {
  int64_t x0 = 0;
  int64_t y0 = 0;
  int64_t x1 = 0;
  int64_t y1 = 0;
  int64_t width() const { return x1 - x0; }
  int64_t height() const { return y1 - y0; }
};

// None for an empty list; else least x, least y, greatest (x + w), greatest (y + h).
std::optional<Bounds> bounds_of(std::span<const Rect> monitors);
// The same as a Rect, each field saturated to 32 bits.
std::optional<Rect> monitors_bounds(std::span<const Rect> monitors);

// The clamp of `value` into [lo, hi]; lo wins when the range is empty, and a NaN gives lo.
double clamp_between(double value, double lo, double hi);

// Whether the point lies on one of the monitor's pixels (x <= px <= x + w - 1, as f64).
bool covers(const Rect& monitor, double px, double py);

// The index of the monitor nearest to the point: the least sum of the point's distances outside
// the monitor along x and along y, the first monitor winning a tie. The list must not be empty.
size_t nearest_monitor(std::span<const Rect> monitors, double px, double py);

// The last pixel column and row of a monitor, in 64 bits.
inline int64_t last_column(const Rect& m) { return int64_t{m.x} + m.w - 1; }
inline int64_t last_row(const Rect& m) { return int64_t{m.y} + m.h - 1; }

}  // namespace tovra
