// idle_seconds on X11: the screen-saver extension's idle time of the display in DISPLAY.
#include "update/prefs.h"

// After our headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tovra {

std::optional<uint32_t> idle_seconds() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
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
  XCloseDisplay(display);
  return seconds;
}

}  // namespace tovra
