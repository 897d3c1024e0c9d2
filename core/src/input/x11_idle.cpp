// idle_seconds on X11: the screen-saver extension's idle time of the display in DISPLAY.
#include "input/x11_idle.h"
// Before Xlib's headers, whose macros (Status, Bool) clash with names of ours.
#include "input/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tovra {

std::optional<uint32_t> idle_seconds() {
  auto connection = XConnection::open();
  if (!connection) return std::nullopt;
  Display* display = connection->display();
  std::optional<uint32_t> seconds;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
        seconds = static_cast<uint32_t>(info->idle / 1000);
      }
      XFree(info);
    }
  }
  return seconds;
}

}  // namespace tovra
