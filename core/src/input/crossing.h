// The edge test of input capture: whether a local cursor position lies on the linked edge where
// the cursor may pass, and where it then enters the peer's screens. Works on the LayoutState under
// input capture's lock.
#pragma once

#include <optional>

#include "input/geometry.h"
#include "input/layout.h"

namespace tovra {

// The first and last pixels of an edge that the corners setting keeps from crossing.
inline constexpr int32_t kCornerPixels = 48;

// The entry point in the peer's coordinates when (x, y) lies on the linked edge and may cross;
// it then records the crossing in the layout (virtual cursor at the entry, push 0, crossing
// monitor, crossed_at = now). None otherwise, with the layout untouched.
std::optional<PointF> edge_crossing(LayoutState& layout, Point point,
                                    Clock::Steady::time_point now);

}  // namespace tovra
