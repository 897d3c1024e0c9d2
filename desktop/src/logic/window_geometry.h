// Sizes and positions of the page windows, worked out without any window toolkit: the table of
// page windows by label, the main window's fit to its work area, the tray panel's place next to the
// tray icon, and the heights the pages ask for. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::shell {

// Logical pixels (sizes of page windows).
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A rectangle in physical pixels of the virtual desktop (work areas, the tray icon).
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PixelPoint {
  int32_t x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// How a page window is built, by its label.
struct PageWindowSpec {
  LogicalSize size;
  bool resizable = false;
  std::optional<LogicalSize> min_size;
  bool centred = true;
  // The tray panel: no decorations, no taskbar entry, always on top.
  bool panel = false;
};

PageWindowSpec page_window_spec(std::string_view label);

// The main window's size on a monitor whose work area is `work` (physical) at `scale`: each side
// the smaller of its default and the work area less 40, never under the minimum. None when that is
// the default size (nothing to change).
std::optional<LogicalSize> fit_main_window(double work_width, double work_height, double scale);

// Nearest integer, halves away from zero, saturated to the signed 32-bit range; NaN gives 0.
int32_t round_saturated(double value);

// Where the tray panel goes (its top-left corner, physical): centred on the icon, below it when the
// icon is in the upper half of the work area and above it otherwise, kept 6 × scale inside the work
// area. On a work area too small for the panel and its margins it goes to the work area's top or
// left edge, never outside the screen's origin side.
PixelPoint panel_position(const Area& icon, double panel_width, double panel_height,
                          const Area& work, double scale);

// The panel's height for the height its page asks for: between 200 and 900 logical.
double panel_height(double wanted);

// A window's new inner size when its page asks for `wanted` logical height: only growth of more
// than one logical pixel, capped at the work-area height ÷ scale − 40 (900 without a monitor).
// Inner size in physical pixels. None when nothing changes.
std::optional<LogicalSize> grown_window(double wanted, double inner_width, double inner_height,
                                        double scale, std::optional<double> work_height);

// An identification window's top-left corner: its 220 × 220 logical square centred on the monitor
// (x, y, w, h physical).
PixelPoint identify_position(double x, double y, double w, double h, double scale);

}  // namespace tovra::shell
