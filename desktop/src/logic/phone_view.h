// The phone-screen window worked out without any window toolkit: the portrait test, the window's
// size and place for the phone's picture, the monitor that is nearest to the one chosen for the
// phone, the picture's rectangle inside the window (aspect kept, turned by the phone's rotation),
// pointer positions as fractions of the shown picture, and the phone keys of the keyboard's keys.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/window_geometry.h"

namespace tovra::shell {

// A phone's picture as the phone sends it (before rotation) and its rotation in degrees.
struct PhonePicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rotation = 0;
};

// The picture's size as shown: width and height swapped when it is turned a quarter; 0 counts as 1.
struct ShownSize {
  double width = 1;
  double height = 1;
};
ShownSize shown_size(const PhonePicture& picture);

// Portrait when the shown width is at most the shown height (a square is portrait).
bool is_portrait(const PhonePicture& picture);

// The bar the window's page draws at its top, in logical pixels.
constexpr double kPhoneBarHeight = 46;

// A window's outer position and inner size, physical pixels.
struct WindowPlace {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const WindowPlace&) const = default;
};

// The window for the picture on a monitor whose work area is `work` (physical) at `scale`: as large
// as fits in 90 % of the work width and 88 % of its height less the bar, aspect kept, plus the bar;
// centred on the work area.
WindowPlace phone_window_place(const PhonePicture& picture, const Area& work, double scale);

// The index of the monitor whose centre is nearest to the centre of `target` (earlier wins a tie);
// none for an empty list.
std::optional<size_t> nearest_monitor(const std::vector<Area>& monitors, const Area& target);

// Where the shown picture sits inside a view of `view_width` × `view_height`: scaled to fit,
// centred. The whole view when the picture has no size.
struct PictureRect {
  double x = 0, y = 0, width = 0, height = 0;
};
PictureRect picture_rect(const PhonePicture& picture, double view_width, double view_height);

// A point of the view as fractions of the shown picture (0 at its left and top edges, 1 at its
// right and bottom ones), and whether it lies on the picture.
struct PhonePoint {
  double x = 0, y = 0;
  bool inside = false;
};
PhonePoint phone_point(const PictureRect& rect, double view_x, double view_y);

double clamp_unit(double value);

// The phone key of a keyboard key by its X key name ("Return", "BackSpace", "Tab", "Escape",
// "Home", "KP_Enter"); none for any other key and whenever Ctrl or the logo key is held, so that
// the key goes to text input instead (or nowhere).
std::optional<std::string> phone_key(std::string_view key_name, bool ctrl_or_logo);

}  // namespace tovra::shell
