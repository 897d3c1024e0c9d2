/*
 * Shows flat colours in an X window through a connection of its own. The constructor opens the
 * display and maps the window; if the display cannot be opened, display_ stays null and the other
 * methods return early. Drawing and cursor changes end with XSync, so the server has processed
 * them on return.
 */
#include "support/pattern_window.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace tovra::test {

PatternWindow::PatternWindow(const std::string& display_name, int x, int y, int w, int h) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return;
  display_ = d;
  XSetWindowAttributes attributes{};
  // Keeps the window manager from moving, resizing or decorating the window.
  attributes.override_redirect = True;
  attributes.background_pixel = 0;
  window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, window_);
  XSync(d, False);
}

PatternWindow::~PatternWindow() {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return;
  if (cursor_ != 0) XFreeCursor(d, cursor_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

void PatternWindow::fill(const std::vector<ColourRect>& rects) {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return;
  GC gc = XCreateGC(d, window_, 0, nullptr);
  for (const ColourRect& r : rects) {
    // The colour is used directly as a pixel value, which needs a TrueColor visual laid out as
    // 0xRRGGBB.
    XSetForeground(d, gc, r.rgb);
    XFillRectangle(d, window_, gc, r.x, r.y, static_cast<unsigned>(r.w),
                   static_cast<unsigned>(r.h));
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

void PatternWindow::set_root_cursor(unsigned shape) {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return;
  cursor_ = XCreateFontCursor(d, shape);
  XDefineCursor(d, DefaultRootWindow(d), cursor_);
  XDefineCursor(d, window_, cursor_);
  XSync(d, False);
}

std::vector<ColourRect> quadrant_pattern(int w, int h) {
  // The right and bottom quarters take the odd pixel: width 5 splits into 2 and 3.
  const int hw = w / 2;
  const int hh = h / 2;
  return {{0, 0, hw, hh, 0xFF0000},
          {hw, 0, w - hw, hh, 0x00FF00},
          {0, hh, hw, h - hh, 0x0000FF},
          {hw, hh, w - hw, h - hh, 0xFFFFFF}};
}

}  // namespace tovra::test
