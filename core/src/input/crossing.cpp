/*
 * Turns a local cursor position into an entry point on the peer's screens, or none. The refusals
 * come first: monitor edge, linked span, corners, then a neighbouring local monitor. Only a
 * position that clears them all is mapped along the edge, pulled onto a remote monitor and stored
 * in the layout, so each early return leaves the layout unchanged.
 */
#include "input/crossing.h"

#include <algorithm>
#include <cmath>

namespace tovra {

std::optional<PointF> edge_crossing(LayoutState& layout, Point point,
                                    Clock::Steady::time_point now) {
  const std::span<const Rect> locals = layout.local_monitors;
  if (locals.empty()) return std::nullopt;
  const int64_t x = point.x, y = point.y;
  const Rect m = locals[nearest_monitor(locals, x, y)];
  const int64_t m_x1 = last_column(m), m_y1 = last_row(m);

  const Edge edge = layout.edge;
  bool at_edge = false;
  // Inequalities, because the reported point may lie past the monitor. With a right edge on a
  // monitor at x 0 and 1920 wide, both 1919 and 1925 count.
  switch (edge) {
    case Edge::left:
      at_edge = x <= m.x;
      break;
    case Edge::right:
      at_edge = x >= m_x1;
      break;
    case Edge::top:
      at_edge = y <= m.y;
      break;
    case Edge::bottom:
      at_edge = y >= m_y1;
      break;
  }
  if (!at_edge) return std::nullopt;

  // Brings an overshoot back onto the monitor. The inner max keeps the clamp's range valid for a
  // zero-sized monitor, whose last pixel would come before its first.
  const int64_t t = std::clamp<int64_t>(x, m.x, std::max<int64_t>(m.x, m_x1));
  const int64_t u = std::clamp<int64_t>(y, m.y, std::max<int64_t>(m.y, m_y1));
  const bool vertical_edge = edge == Edge::left || edge == Edge::right;
  const int64_t along = vertical_edge ? u : t;

  if (layout.link.kind == EdgeLinkKind::aligned &&
      (along < layout.link.span_lo || along > layout.link.span_hi)) {
    return std::nullopt;
  }
  if (layout.corners) {
    const int64_t first = vertical_edge ? m.y : m.x;
    const int64_t length = vertical_edge ? m.h : m.w;
    // A 1080-pixel edge starting at 0 crosses from 48 to 1031; an edge of 96 pixels or fewer has
    // no crossing pixel left.
    if (along < first + kCornerPixels || along > first + length - 1 - kCornerPixels) {
      return std::nullopt;
    }
  }

  // The pixel just beyond the edge: on another local monitor, the cursor simply moves there.
  int64_t nx = t, ny = u;
  switch (edge) {
    case Edge::left:
      nx = int64_t{m.x} - 1;
      break;
    case Edge::right:
      nx = m.right();
      break;
    case Edge::top:
      ny = int64_t{m.y} - 1;
      break;
    case Edge::bottom:
      ny = m.bottom();
      break;
  }
  for (const Rect& other : locals) {
    if (other.x <= nx && nx < other.right() && other.y <= ny && ny < other.bottom()) {
      return std::nullopt;
    }
  }

  const double fx = static_cast<double>(t - m.x) / std::max<double>(m.w - 1.0, 1.0);
  const double fy = static_cast<double>(u - m.y) / std::max<double>(m.h - 1.0, 1.0);
  const bool aligned = layout.link.kind == EdgeLinkKind::aligned;
  // An aligned link keeps pixel offsets: row 300 with link.y 100 and remote_min_y 0 enters at 200.
  // Otherwise the position scales, so the last row lands on remote_max_y.
  const double along_y =
      aligned ? static_cast<double>(u) - layout.link.y + layout.remote_min_y
              : layout.remote_min_y + fy * (layout.remote_max_y - layout.remote_min_y);
  const double along_x =
      aligned ? static_cast<double>(t) - layout.link.x + layout.remote_min_x
              : layout.remote_min_x + fx * (layout.remote_max_x - layout.remote_min_x);

  // The cursor enters on the peer's side that faces this computer.
  PointF entry;
  switch (edge) {
    case Edge::left:
      entry = {layout.remote_max_x, along_y};
      break;
    case Edge::right:
      entry = {layout.remote_min_x, along_y};
      break;
    case Edge::top:
      entry = {along_x, layout.remote_max_y};
      break;
    case Edge::bottom:
      entry = {along_x, layout.remote_min_y};
      break;
  }

  // Onto a real monitor, even where the peer's monitors leave gaps in their box.
  entry.x = clamp_between(entry.x, layout.remote_min_x, layout.remote_max_x);
  entry.y = clamp_between(entry.y, layout.remote_min_y, layout.remote_max_y);
  const std::span<const Rect> remotes = layout.remote_monitors;
  // The bounding box clamp alone could leave the entry in a gap; the layout must hold at least one
  // remote monitor here.
  const Rect& r = remotes[nearest_monitor(remotes, std::round(entry.x), std::round(entry.y))];
  entry.x = clamp_between(entry.x, r.x, static_cast<double>(last_column(r)));
  entry.y = clamp_between(entry.y, r.y, static_cast<double>(last_row(r)));

  layout.cursor_x = entry.x;
  layout.cursor_y = entry.y;
  layout.push = 0;
  layout.crossing_monitor = m;
  layout.crossed_at = now;
  return entry;
}

}  // namespace tovra
