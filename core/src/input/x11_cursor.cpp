#include "input/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tovra {

Result<std::unique_ptr<X11CursorMover>> X11CursorMover::create(std::function<void()> before_show,
                                                               const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::unexpected(connection.error().context("cursor"));
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(connection->display(), &event_base, &error_base)) {
    return fail("cursor: o servidor X não tem a extensão XFIXES");
  }
  // XFixes answers Hide and Show only to clients that said which version they speak.
  int major = 4, minor = 0;
  XFixesQueryVersion(connection->display(), &major, &minor);
  return std::unique_ptr<X11CursorMover>(
      new X11CursorMover(std::move(*connection), std::move(before_show)));
}

void X11CursorMover::warp(Point point) {
  Display* display = connection_.display();
  XWarpPointer(display, None, connection_.root(), 0, 0, 0, 0, point.x, point.y);
  // Waited for: the capture measures moves against where the cursor is, so a park or a return
  // must have taken effect before this thread goes on.
  XSync(display, False);
}

void X11CursorMover::set_visible(bool visible) {
  Display* display = connection_.display();
  if (visible) {
    if (before_show_) before_show_();
    // An unbalanced show is a BadMatch: show only what this connection hid.
    if (!hidden_.exchange(false)) return;
    XFixesShowCursor(display, connection_.root());
  } else {
    if (hidden_.exchange(true)) return;
    XFixesHideCursor(display, connection_.root());
  }
  XSync(display, False);
}

}  // namespace tovra
