// The local monitors as the X server's RandR extension lists them: rectangles in root-window
// pixels in the server's order, their display numbers, and the daemon's monitor list for input
// sharing with its switch TOVRA_NO_INPUT. Each call opens a connection of its own and asks the
// server afresh; no state is kept, so any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/geometry.h"
#include "wire/wire_types.h"

struct _XDisplay;

namespace tovra {

class XConnection;

// A monitor with the display number the system gives it (0 for none).
struct NumberedMonitor {
  Rect rect;
  uint32_t number = 0;
  bool operator==(const NumberedMonitor&) const = default;
};

// The number a monitor or output name ends in ("HDMI-2" gives 2); 0 when the name ends in no
// digit or the digits do not fit in 32 bits.
uint32_t display_number_from_name(std::string_view name);

// Makes the numbers distinct: each number from a name stays with the first monitor that has it;
// every other monitor (no number, or a number taken) gets its position + 1 when that is free,
// else the least free number. Output names repeat their digits across connector kinds (eDP-1,
// HDMI-1), and a number must pick one monitor.
void make_numbers_unique(std::vector<NumberedMonitor>& monitors);

// For each rectangle, the number of the first monitor with an equal rectangle and a number other
// than 0; its position + 1 when there is none.
std::vector<uint32_t> match_monitor_numbers(std::span<const Rect> rects,
                                            std::span<const NumberedMonitor> monitors);

// The monitors of an open connection, numbered by their names' trailing digits (the monitor's
// name, else its first output's) and made unique. Empty when RandR is missing or lists none.
std::vector<NumberedMonitor> query_monitors(XConnection& connection);
// The primary monitor in root-window pixels: the monitor RandR marks primary, else the first, else
// the whole screen.
Rect query_primary_monitor(XConnection& connection);
// The monitor under the pointer, else the primary monitor (as above), in root-window pixels; none
// when RandR is missing or lists no monitor.
std::optional<Rect> pointer_monitor(_XDisplay* display);
// The same on a connection of its own to the display `display_name` names (empty: DISPLAY); none
// when it cannot be opened.
std::optional<Rect> pointer_monitor(const std::string& display_name);

// The same on a connection of their own to DISPLAY; empty when no display can be opened.
std::vector<Rect> monitor_rects();
std::vector<NumberedMonitor> monitors_with_numbers();
// The display number of each given rectangle, in order (see match_monitor_numbers).
std::vector<uint32_t> monitor_numbers(const std::vector<Rect>& rects);

// The daemon's local monitors for input sharing: none when TOVRA_NO_INPUT is present (any value,
// the empty one included) or when no monitor is found.
std::optional<std::vector<Rect>> input_monitors();

}  // namespace tovra
