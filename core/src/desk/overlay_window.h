// An overlay window on X11: override-redirect (no window manager frame, never focused), 32-bit
// ARGB where the server has such a visual, showing one drawn OverlayFrame at a chosen place.
// Borrows the Display of the thread that owns the window.
#pragma once

#include <string>

#include "desk/overlay.h"

struct _XDisplay;

namespace tovra::desk {

class OverlayWindow {
 public:
  // Creates the window (unmapped) with WM_CLASS `window_class` and the title.
  OverlayWindow(_XDisplay* display, const std::string& window_class, const std::string& title);
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  unsigned long id() const { return window_; }
  // Resizes, moves, maps and raises the window with the frame's picture at (x, y).
  void show(const OverlayFrame& frame, int x, int y);
  void hide();
  bool visible() const { return visible_; }
  // Draws the last frame again (an Expose of the window: the server keeps no copy).
  void expose();

 private:
  _XDisplay* display_;
  unsigned long window_ = 0;
  unsigned long colormap_ = 0;
  void* visual_ = nullptr;
  int depth_ = 24;
  void* gc_ = nullptr;
  bool visible_ = false;
  OverlayFrame last_;
};

}  // namespace tovra::desk
