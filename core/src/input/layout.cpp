/*
 * Turns lists of monitor rectangles into the geometry a crossing runs on. place_remote_screens
 * works out the link, build_input_layout fills the rest of a fresh state, and keep_crossing then
 * copies the progress of a running crossing into it from the state being replaced. The mouse-scale
 * functions stand apart and only yield a number. Pixel results are computed in double and return
 * to 32 bits through saturating_i32, so extreme coordinates cannot wrap.
 */
#include "input/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tovra {

// With a 1920x1080 local box at the origin, a 1280x720 peer, the right edge and offset 0.5, the
// gap is 0.012 * 1920 = 23.04, so the peer's corner lands at (1943.04, 180) and the span is 180 to
// 899.
std::optional<EdgeLink> place_remote_screens(std::span<const Rect> local_monitors,
                                             std::span<const Rect> remote_monitors, Edge edge,
                                             double offset,
                                             std::optional<PlacementPosition> position) {
  auto local = bounds_of(local_monitors);
  auto remote = bounds_of(remote_monitors);
  if (!local || !remote) return std::nullopt;
  if (!std::isfinite(offset)) offset = 0;
  if (position && !(std::isfinite(position->x) && std::isfinite(position->y))) {
    position.reset();
  }

  const double lx0 = static_cast<double>(local->x0), ly0 = static_cast<double>(local->y0);
  const double lx1 = static_cast<double>(local->x1), ly1 = static_cast<double>(local->y1);
  const double W = lx1 - lx0, H = ly1 - ly0;
  const double rw = static_cast<double>(remote->width());
  const double rh = static_cast<double>(remote->height());
  const double least_span = 0.15 * std::min(W, H);

  double ox, oy;
  // A given position replaces both offset and gap; edge then only picks the axis along which the
  // span is measured.
  if (position) {
    ox = lx0 + position->x * W;
    oy = ly0 + position->y * H;
  } else {
    const double gap = 0.012 * std::max(W, H);
    // An offset of 0 lines up the top or left sides, 1 the bottom or right ones. For a peer longer
    // than the edge the difference is negative and the box overhangs.
    switch (edge) {
      case Edge::left:
        ox = lx0 - rw - gap;
        oy = ly0 + offset * (H - rh);
        break;
      case Edge::right:
        ox = lx1 + gap;
        oy = ly0 + offset * (H - rh);
        break;
      case Edge::top:
        ox = lx0 + offset * (W - rw);
        oy = ly0 - rh - gap;
        break;
      case Edge::bottom:
      default:
        ox = lx0 + offset * (W - rw);
        oy = ly1 + gap;
        break;
    }
  }

  const bool vertical_edge = edge == Edge::left || edge == Edge::right;
  const double a = vertical_edge ? oy : ox;
  const double size = vertical_edge ? rh : rw;
  const double start = vertical_edge ? ly0 : lx0;
  const double end = vertical_edge ? ly1 : lx1;
  double lo = std::max(start, a);
  double hi = std::min(end, a + size);
  if (least_span > hi - lo) {
    // Too short a shared stretch (or none): a window of the least span centred on the peer's box,
    // kept on the edge.
    const double half = least_span / 2;
    // On a 1080 px edge with a 720 px peer at 1026, only 54 px are shared against a least span of
    // 162: the centre is clamped from 1386 to 999 and the window becomes 918 to 1080.
    const double centre = clamp_between(a + size / 2, start + half, end - half);
    lo = centre - half;
    hi = centre + half;
  }

  // hi is exclusive while span_hi is inclusive, hence the minus 1; rounding outward keeps pixels
  // that are only partly covered.
  return EdgeLink{.kind = EdgeLinkKind::aligned,
                  .x = ox,
                  .y = oy,
                  .span_lo = saturating_i32(std::floor(lo)),
                  .span_hi = saturating_i32(std::ceil(hi) - 1)};
}

LayoutState build_input_layout(Edge edge, std::span<const Rect> local_monitors,
                               std::span<const Rect> remote_monitors, double scale,
                               Clock::Steady::time_point now) {
  LayoutState state;
  for (const Rect& m : remote_monitors) {
    // The cap counts monitors kept, so dropped ones use up no place.
    if (state.remote_monitors.size() == kMaxRemoteMonitors) break;
    if (m.w > 1 && m.h > 1) state.remote_monitors.push_back(m);
  }
  // Keeps the list non-empty, which the dereference of bounds_of below and the monitor lookup in
  // keep_crossing rely on.
  if (state.remote_monitors.empty()) state.remote_monitors.push_back(Rect{0, 0, 2, 2});
  auto remote = *bounds_of(state.remote_monitors);
  state.remote_min_x = static_cast<double>(remote.x0);
  state.remote_min_y = static_cast<double>(remote.y0);
  state.remote_max_x = static_cast<double>(remote.x1 - 1);
  state.remote_max_y = static_cast<double>(remote.y1 - 1);
  state.local_monitors.assign(local_monitors.begin(), local_monitors.end());
  state.crossing_monitor = local_monitors.empty() ? Rect{0, 0, 1, 1} : local_monitors.front();
  state.crossed_at = now;
  state.scale = scale;
  state.edge = edge;
  return state;
}

void keep_crossing(const LayoutState& old, LayoutState& fresh) {
  const auto& remotes = fresh.remote_monitors;  // never empty
  const Rect& r =
      remotes[nearest_monitor(remotes, std::round(old.cursor_x), std::round(old.cursor_y))];
  fresh.cursor_x = clamp_between(old.cursor_x, r.x, static_cast<double>(last_column(r)));
  fresh.cursor_y = clamp_between(old.cursor_y, r.y, static_cast<double>(last_row(r)));
  fresh.push = old.push;
  fresh.crossed_at = old.crossed_at;
  const auto& locals = fresh.local_monitors;
  // The whole rectangle must match, so a monitor that was moved or resized counts as gone and its
  // old centre picks the successor.
  if (locals.empty() || std::ranges::find(locals, old.crossing_monitor) != locals.end()) {
    fresh.crossing_monitor = old.crossing_monitor;
    return;
  }
  const Rect& m = old.crossing_monitor;
  fresh.crossing_monitor = locals[nearest_monitor(locals, static_cast<double>(m.x) + m.w / 2.0,
                                                  static_cast<double>(m.y) + m.h / 2.0)];
}

std::optional<double> parse_mouse_scale(std::string_view text) {
  // from_chars accepts no leading plus, so one is stripped here; a second sign is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "1.5x"; "inf" and "nan" do parse and are caught by
  // the next test.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return std::clamp(value, kMinMouseScale, kMaxMouseScale);
}

double mouse_scale(std::span<const Rect> remote_monitors, int32_t primary_width,
                   std::optional<std::string_view> scale_text) {
  if (scale_text) {
    if (auto given = parse_mouse_scale(*scale_text)) return *given;
  }
  const double cx = primary_width;
  // A 2560 px peer on a 1920 px primary gives 1.33, a 3840 px one gives 2 and is cut to 1.5.
  // Without remote monitors the ratio is 1, and a primary under 2 px divides by 1, not by zero.
  const double n = remote_monitors.empty() ? cx : remote_monitors.front().w;
  const double d = primary_width >= 2 ? cx : 1.0;
  return std::clamp(n / d, 0.4, 1.5);
}

std::optional<std::string> mouse_scale_from_environment() {
  const char* text = std::getenv("TOVRA_MOUSE_SCALE");
  if (text == nullptr) return std::nullopt;
  // Copied because the environment's own storage may change later.
  return std::string(text);
}

Point parking_point(const Rect& primary) {
  return Point{saturating_i32(static_cast<double>(primary.x) + primary.w / 2),
               saturating_i32(static_cast<double>(primary.y) + primary.h / 2)};
}

}  // namespace tovra
