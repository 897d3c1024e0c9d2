// The virtual cursor that local mouse movement drives while another computer is controlled, kept
// in the peer's coordinates and confined to the peer's monitors, and the return: pushing it on
// beyond the peer's side that faces this computer gives control back. Works on the LayoutState
// under input capture's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "input/geometry.h"
#include "input/layout.h"

namespace tovra {

// Only moves made this long after a crossing count toward the return push.
inline constexpr std::chrono::milliseconds kReturnGrace{300};
// The push beyond the peer's facing side that gives control back, in the peer's pixels.
inline constexpr double kReturnPush = 12.0;
// How far inside the edge the local cursor lands on return.
inline constexpr int32_t kReturnInset = 4;

// The cursor moved: the new virtual position and the scaled delta (not the distance moved).
struct CursorMove {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  bool operator==(const CursorMove&) const = default;
};

// Control returns; the local cursor is placed at `point`.
struct CursorReturn {
  Point point;
  bool operator==(const CursorReturn&) const = default;
};

using CursorStep = std::variant<CursorMove, CursorReturn>;

// Moves the virtual cursor by a local delta and updates the push.
CursorStep move_virtual_cursor(LayoutState& layout, int32_t dx, int32_t dy,
                               Clock::Steady::time_point now);

// Where the local cursor comes back for the virtual cursor's present position: on the crossing
// monitor, 4 px inside the edge control left by.
Point return_point(const LayoutState& layout);

}  // namespace tovra
