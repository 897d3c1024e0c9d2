// The desk child's window: a plain X11 window of ours that shows the newest decoded picture of the
// host's monitor at its own size, and sends the pointer, buttons, wheel and keys inside it back to
// the host, mapped to the host's desktop pixels.
#pragma once

#include <atomic>
#include <string>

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

}  // namespace tovra::desk
