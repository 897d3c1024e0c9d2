/*
 * Puts one drawn picture on screen in a frameless X11 window and can repaint it on demand. The
 * constructor makes the window at 1x1 and unmapped; show gives it its real size and place, keeps a
 * copy of the frame and paints through expose. Whoever reads the window's events must call expose
 * when one asks for a repaint. hide keeps the copy, but nothing is painted until the next show.
 */
#include "desk/overlay_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace tovra::desk {

OverlayWindow::OverlayWindow(Display* display, const std::string& window_class,
                             const std::string& title)
    : display_(display) {
  const int screen = DefaultScreen(display);
  XVisualInfo info{};
  Visual* visual = DefaultVisual(display, screen);
  depth_ = DefaultDepth(display, screen);
  if (XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
    visual = info.visual;
    depth_ = 32;
  }
  visual_ = visual;
  colormap_ = XCreateColormap(display, DefaultRootWindow(display), visual, AllocNone);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // A window whose depth differs from its parent's needs its own colormap and border pixel; the
  // inherited defaults would make XCreateWindow fail with BadMatch.
  attributes.colormap = colormap_;
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                          LeaveWindowMask | EnterWindowMask | ExposureMask;
  window_ = XCreateWindow(
      display, DefaultRootWindow(display), 0, 0, 1, 1, 0, depth_, InputOutput, visual,
      CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
  XClassHint hint{const_cast<char*>("vantiro"), const_cast<char*>(window_class.c_str())};
  XSetClassHint(display, window_, &hint);
  XStoreName(display, window_, title.c_str());
  gc_ = XCreateGC(display, window_, 0, nullptr);
}

OverlayWindow::~OverlayWindow() {
  // The GC, window and colormap belong to this object; the display is borrowed, so it is flushed
  // but stays open.
  XFreeGC(display_, static_cast<GC>(gc_));
  XDestroyWindow(display_, window_);
  XFreeColormap(display_, colormap_);
  XFlush(display_);
}

void OverlayWindow::show(const OverlayFrame& frame, int x, int y) {
  XMoveResizeWindow(display_, window_, x, y, frame.width, frame.height);
  if (!visible_) XMapRaised(display_, window_);
  XRaiseWindow(display_, window_);
  visible_ = true;
  // Stored before the call below, because expose paints from last_.
  last_ = frame;
  expose();
}

void OverlayWindow::expose() {
  if (!visible_ || last_.pixels.empty()) return;
  const OverlayFrame& frame = last_;
  // Without an ARGB visual the translucent parts show on black.
  XImage* image =
      XCreateImage(display_, static_cast<Visual*>(visual_), depth_, ZPixmap, 0,
                   const_cast<char*>(reinterpret_cast<const char*>(frame.pixels.data())),
                   frame.width, frame.height, 32, frame.width * 4);
  if (image != nullptr) {
    XPutImage(display_, window_, static_cast<GC>(gc_), image, 0, 0, 0, 0, frame.width,
              frame.height);
    // XDestroyImage frees the image's data too, and these bytes belong to the vector in last_.
    image->data = nullptr;  // borrowed
    XDestroyImage(image);
  }
  XFlush(display_);
}

void OverlayWindow::hide() {
  if (visible_) XUnmapWindow(display_, window_);
  visible_ = false;
  XFlush(display_);
}

}  // namespace tovra::desk
