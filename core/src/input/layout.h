// Where a peer's screens sit against a local edge and the geometry input capture installs for
// them: the EdgeLink and InputLayout that the daemon hands over, the installed LayoutState, the
// mouse scale and the parking point. Pure values and functions that keep no state; the
// LayoutState lives inside input capture's state and is reached only under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/geometry.h"
#include "kit/clock.h"
#include "wire/wire_types.h"

namespace tovra {

// How the local edge joins the peer's screen set.
enum class EdgeLinkKind : uint8_t {
  whole_edge,  // crossing anywhere; positions map proportionally to the peer's box
  aligned,     // crossing inside [span_lo, span_hi]; positions map one to one through (x, y)
  no_target,   // no layout: only in an InputLayout handed over to clear the route
};

struct EdgeLink {
  EdgeLinkKind kind = EdgeLinkKind::whole_edge;
  // For aligned links: the local point at which the top-left corner of the peer's box sits.
  double x = 0;
  double y = 0;
  // For aligned links: the stretch of the local edge, along the edge, where crossing is allowed,
  // both ends inclusive.
  int32_t span_lo = 0;
  int32_t span_hi = 0;
  bool operator==(const EdgeLink&) const = default;
};

// What the daemon hands to input capture whenever settings, peers or screens change.
struct InputLayout {
  EdgeLink link;  // no_target clears the layout; the other fields are then not read
  bool corners = false;
  PassMode mode = PassMode::push;
  Edge edge = Edge::right;
  std::vector<Rect> remote_monitors{};  // the peer's monitors in its own coordinates, as reported
  std::string peer{};  // the id of the computer the edge leads to; empty when not known

  static InputLayout none() { return InputLayout{.link = {.kind = EdgeLinkKind::no_target}}; }
};

// The installed geometry. The virtual cursor lives in the peer's coordinates.
struct LayoutState {
  EdgeLink link;
  std::vector<Rect> local_monitors;
  std::vector<Rect> remote_monitors;  // filtered; never empty
  Clock::Steady::time_point crossed_at;
  double remote_min_x = 0;
  double remote_min_y = 0;
  double remote_max_x = 0;  // the last pixel column
  double remote_max_y = 0;  // the last pixel row
  double scale = 1;         // local mouse delta x scale = virtual-cursor delta
  double cursor_x = 0;
  double cursor_y = 0;
  double push = 0;  // the return push accumulated so far
  Rect crossing_monitor;
  bool corners = false;
  Edge edge = Edge::right;
  std::string peer;  // the InputLayout's
};

// Carries a crossing in progress over to a freshly built layout for the same edge and computer:
// the virtual cursor (brought onto the nearest of the new remote monitors), the push, the time of
// the crossing and the crossing monitor (the nearest of the new local monitors when it is gone).
void keep_crossing(const LayoutState& old, LayoutState& fresh);

// A placement's position: fractions of the local box, measured from its top-left corner.
struct PlacementPosition {
  double x = 0;
  double y = 0;
};

// Where the peer's box sits against `edge` and over which stretch of the edge the cursor may
// cross; an aligned link. None when either list is empty. A non-finite offset counts as 0 and a
// non-finite position as none: both may come from a peer.
std::optional<EdgeLink> place_remote_screens(std::span<const Rect> local_monitors,
                                             std::span<const Rect> remote_monitors, Edge edge,
                                             double offset,
                                             std::optional<PlacementPosition> position);

// The most remote monitors kept: every mouse move looks through them on the hook thread, and the
// list comes from a peer.
inline constexpr size_t kMaxRemoteMonitors = 64;

// The geometry for a layout, with a whole-edge link and corners off (the caller sets both).
// Remote monitors 1 px wide or high are dropped, and those beyond the first kMaxRemoteMonitors;
// when none is left the peer counts as one 2x2 monitor.
LayoutState build_input_layout(Edge edge, std::span<const Rect> local_monitors,
                               std::span<const Rect> remote_monitors, double scale,
                               Clock::Steady::time_point now);

// The bounds a mouse scale given by hand is kept within; a value outside is clamped, a value
// that is not a positive finite number is refused.
inline constexpr double kMinMouseScale = 0.05;
inline constexpr double kMaxMouseScale = 10.0;

// The scale given by hand (the text of TOVRA_MOUSE_SCALE): none when it is no decimal number or
// not a positive finite one; else the number clamped to [kMinMouseScale, kMaxMouseScale].
std::optional<double> parse_mouse_scale(std::string_view text);

// The mouse scale: the scale given by hand when it parses; else the width of the peer's first
// monitor over the local primary width, clamped to 0.4..1.5.
double mouse_scale(std::span<const Rect> remote_monitors, int32_t primary_width,
                   std::optional<std::string_view> scale_text);

// The text of TOVRA_MOUSE_SCALE from the environment, when set.
std::optional<std::string> mouse_scale_from_environment();

// Where the local cursor is held while another computer is controlled: the centre of the
// primary monitor in virtual-desktop pixels (its corner plus half its size, halves rounded toward
// zero).
Point parking_point(const Rect& primary);

}  // namespace tovra
