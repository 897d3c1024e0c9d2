/*
 * Turns local mouse deltas into movement of a cursor held in LayoutState, and maps that cursor
 * back to a local point when control returns. Each move is scaled, fitted to the peer's monitors
 * and stored, and what was cut off feeds the push. The position is stored before return_point
 * runs, because return_point reads it from the same state.
 */
#include "input/virtual_cursor.h"

#include <cmath>
#include <span>

namespace tovra {
namespace {

bool any_covers(std::span<const Rect> monitors, double x, double y) {
  for (const Rect& m : monitors) {
    if (covers(m, x, y)) return true;
  }
  return false;
}

// Rounds, then clamps into [lo, hi] before the integer conversion.
int32_t rounded_into(double value, int64_t lo, int64_t hi) {
  double clamped =
      clamp_between(std::round(value), static_cast<double>(lo), static_cast<double>(hi));
  return finite_clamped_i32(clamped, INT32_MIN, INT32_MAX).value_or(saturating_i32(lo));
}

int32_t saturate64(int64_t value) { return saturating_i32(static_cast<double>(value)); }

}  // namespace

Point return_point(const LayoutState& layout) {
  const Rect& m = layout.crossing_monitor;
  const double vx = layout.cursor_x, vy = layout.cursor_y;
  Point p;
  if (layout.link.kind == EdgeLinkKind::aligned) {
    p.x = rounded_into(vx - layout.remote_min_x + layout.link.x, m.x, last_column(m));
    p.y = rounded_into(vy - layout.remote_min_y + layout.link.y, m.y, last_row(m));
  } else {
    // Proportional mapping, with the divisor kept at 1 or more so a zero extent cannot divide by
    // zero. With a remote range of 0 to 1000, cursor 500 gives 0.5; on a local monitor at 100 with
    // width 801 that lands on 100 + 800 * 0.5 = 500.
    const double fx =
        (vx - layout.remote_min_x) / std::max(layout.remote_max_x - layout.remote_min_x, 1.0);
    const double fy =
        (vy - layout.remote_min_y) / std::max(layout.remote_max_y - layout.remote_min_y, 1.0);
    p.x = rounded_into(m.x + std::round((static_cast<double>(m.w) - 1) * fx), m.x, last_column(m));
    p.y = rounded_into(m.y + std::round((static_cast<double>(m.h) - 1) * fy), m.y, last_row(m));
  }
  // The axis that was crossed is overwritten, so only the position along the edge survives from
  // the mapping above. The sums are 64-bit so they cannot overflow before saturating.
  switch (layout.edge) {
    case Edge::left:
      p.x = saturate64(int64_t{m.x} + kReturnInset);
      break;
    case Edge::right:
      p.x = saturate64(int64_t{m.x} + m.w - 1 - kReturnInset);
      break;
    case Edge::top:
      p.y = saturate64(int64_t{m.y} + kReturnInset);
      break;
    case Edge::bottom:
      p.y = saturate64(int64_t{m.y} + m.h - 1 - kReturnInset);
      break;
  }
  return p;
}

CursorStep move_virtual_cursor(LayoutState& layout, int32_t dx, int32_t dy,
                               Clock::Steady::time_point now) {
  const std::span<const Rect> monitors = layout.remote_monitors;
  const double cx = layout.cursor_x, cy = layout.cursor_y;
  const double sx = layout.scale * dx, sy = layout.scale * dy;
  const double px = cx + sx, py = cy + sy;

  double nx = px, ny = py;
  if (!any_covers(monitors, px, py)) {
    // The axes are fitted one at a time, x against the old y and then y against the fitted x, so a
    // blocked diagonal move still slides along the border. There must be at least one monitor to
    // index.
    if (!any_covers(monitors, px, cy)) {
      const Rect& m = monitors[nearest_monitor(monitors, std::round(cx), std::round(cy))];
      nx = clamp_between(px, m.x, static_cast<double>(last_column(m)));
    }
    if (!any_covers(monitors, nx, py)) {
      const Rect& m = monitors[nearest_monitor(monitors, std::round(nx), std::round(cy))];
      ny = clamp_between(py, m.y, static_cast<double>(last_row(m)));
    }
  }
  layout.cursor_x = nx;
  layout.cursor_y = ny;

  // The part of the move the clamp cut off on the peer's side that faces this computer.
  double overshoot = 0;
  switch (layout.edge) {
    case Edge::left:
      overshoot = px - nx;
      break;
    case Edge::right:
      overshoot = nx - px;
      break;
    case Edge::top:
      overshoot = py - ny;
      break;
    case Edge::bottom:
      overshoot = ny - py;
      break;
  }
  // Any move without overshoot, or within the grace period, restarts the count. With edge right
  // and the peer's left side at 0, moving -10 from 3 adds 7 and another -10 adds 10; 17 reaches
  // kReturnPush.
  if (overshoot > 0 && now - layout.crossed_at >= kReturnGrace) {
    layout.push += overshoot;
  } else {
    layout.push = 0;
  }
  if (layout.push < kReturnPush) return CursorMove{nx, ny, sx, sy};
  return CursorReturn{return_point(layout)};
}

}  // namespace tovra
