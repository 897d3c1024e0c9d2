// The desk child's window: an X11 window of ours, full screen (EWMH) on the monitor under the
// pointer and on a virtual desktop of its own, that shows the newest decoded picture of the host's
// monitor scaled to fit with black bars, and sends the pointer, buttons, wheel and keys inside it
// back to the host, mapped to the host's desktop pixels. Ctrl+Alt+W closes the desk as the user's
// choice; Ctrl+Alt+Home goes back to the first desktop. Runs on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/desk_decode.h"
#include "desk/desk_viewer.h"
#include "kit/error.h"

namespace tovra::desk {

struct DeskWindowInputs {
  DeskViewerSession* session = nullptr;
  std::shared_ptr<PictureSlot> slot;
  std::string title;
  // Set by the decode thread when the stream ended, and by the standard input watcher when the
  // parent asks the desk to close.
  std::shared_ptr<std::atomic<bool>> ended;
  // Set once the window exists.
  std::shared_ptr<std::atomic<bool>> shown;
};

// Runs the window until the user closes it (true) or `ended` is set (false). An error when the
// display cannot be opened.
[[nodiscard]] Result<bool> run_desk_window(const DeskWindowInputs& inputs);

// The USB HID usage of an X key code (evdev code + 8), if the key has one.
std::optional<uint8_t> hid_of_x_keycode(unsigned keycode);

// Where a picture of `width` x `height` is drawn in a client area of `cw` x `ch`: scaled by
// min(cw / width, ch / height) up or down, rounded, and centred (offsets truncated).
struct ShownRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const ShownRect&) const = default;
};
ShownRect fit_picture(int32_t cw, int32_t ch, uint32_t width, uint32_t height);

// The picture's BGRX pixels resized to `w` x `h` by nearest neighbour.
std::vector<uint8_t> scale_picture(const DeskPicture& picture, int32_t w, int32_t h);

}  // namespace tovra::desk
