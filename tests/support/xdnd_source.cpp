/*
 * Plays the source side of an XDND drag over its own X connection. The constructor takes the
 * XdndSelection, move_to picks the target and sends the Enter, Leave and Position messages, and
 * release or cancel ends the drag. Replies and requests for the list are handled only inside
 * handle_pending, which those methods and pump_until call, so a target gets no data while the test
 * does something else. The state shared between them is the current target, its latest XdndStatus
 * answer and the optional XdndFinished flag.
 */
#include "support/xdnd_source.h"

#include <poll.h>

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace tovra::test {
namespace {

Display* dpy(void* display) { return static_cast<Display*>(display); }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The XdndAware version of a window, 0 when it is not aware.
long aware_version(Display* d, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  // One 32-bit item is enough. Xlib delivers format 32 data as an array of unsigned long, even
  // where a long has 64 bits, hence the cast below.
  if (XGetWindowProperty(d, window, atom(d, "XdndAware"), 0, 1, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (type == XA_ATOM && format == 32 && count == 1) {
      version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
  }
  return version;
}

}  // namespace

// When the display can't be opened, display_ stays null and the public methods that use it return
// early.
XdndSource::XdndSource(const std::string& display_name, std::string list, bool many_types)
    : list_(std::move(list)), many_types_(many_types) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return;
  display_ = d;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // An input-only window draws nothing. It serves as the selection owner and the sender's
  // identity, stays unmapped until hold_grabs, and override-redirect keeps a window manager from
  // placing it.
  window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWOverrideRedirect, &attributes);
  if (many_types_) {
    const unsigned long types[] = {atom(d, "text/uri-list"), atom(d, "text/plain"),
                                   atom(d, "UTF8_STRING"), atom(d, "x-special/gnome-icon-list")};
    XChangeProperty(d, window_, atom(d, "XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types), 4);
  }
  XSetSelectionOwner(d, atom(d, "XdndSelection"), window_, CurrentTime);
  XSync(d, False);
}

XdndSource::~XdndSource() {
  if (display_) XCloseDisplay(dpy(display_));
}

bool XdndSource::hold_grabs() {
  if (!display_) return false;
  if (holding_) return true;
  Display* d = dpy(display_);
  // Key events must be selected and the window mapped before the grabs: X refuses a grab on a
  // window that isn't viewable. The sync makes sure the server has handled both requests.
  XSelectInput(d, window_, KeyPressMask);
  XMapRaised(d, window_);
  XSync(d, False);
  const Cursor cursor = XCreateFontCursor(d, XC_fleur);
  const bool pointer =
      XGrabPointer(d, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, None, cursor, CurrentTime) == GrabSuccess;
  // The keyboard is tried only once the pointer is held, so on failure there is at most a pointer
  // grab to undo.
  const bool keyboard = pointer && XGrabKeyboard(d, window_, False, GrabModeAsync, GrabModeAsync,
                                                 CurrentTime) == GrabSuccess;
  // The server keeps the cursor alive as long as the grab uses it, so the id can go now.
  XFreeCursor(d, cursor);
  holding_ = pointer && keyboard;
  if (!holding_) {
    XUngrabPointer(d, CurrentTime);
    XUnmapWindow(d, window_);
  }
  XSync(d, False);
  return holding_;
}

void XdndSource::release_grabs() {
  if (!display_ || !holding_) return;
  Display* d = dpy(display_);
  XUngrabKeyboard(d, CurrentTime);
  XUngrabPointer(d, CurrentTime);
  XUnmapWindow(d, window_);
  XSync(d, False);
  holding_ = false;
}

void XdndSource::send(unsigned long window, const char* type, long l1, long l2, long l3, long l4) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = window;
  event.xclient.message_type = atom(d, type);
  event.xclient.format = 32;
  // The messages sent here all carry the source window in the first item, which tells the target
  // whom to answer.
  event.xclient.data.l[0] = static_cast<long>(window_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

// Walks down from the root, at most four levels, and returns the first aware window with its
// version, or 0 for both.
unsigned long XdndSource::aware_window_at(int x, int y, long& version) {
  Display* d = dpy(display_);
  Window from = DefaultRootWindow(d);
  int fx = x;
  int fy = y;
  // The top-level window under the point and, inside it, the windows down to the deepest.
  for (int depth = 0; depth < 4; ++depth) {
    Window child = None;
    int cx = 0;
    int cy = 0;
    // With the same window as source and destination the coordinates don't change; the call is
    // made for `child`, the mapped child that contains the point.
    if (!XTranslateCoordinates(d, from, from, fx, fy, &cx, &cy, &child) || child == None) break;
    // The drag's own window must not become its target.
    if (child == window_) break;
    if ((version = aware_version(d, child)) > 0) return child;
    int tx = 0;
    int ty = 0;
    Window ignored = None;
    // The next level needs the point relative to the child: root (300, 200) in a child at (100,
    // 50) becomes (200, 150).
    XTranslateCoordinates(d, from, child, fx, fy, &tx, &ty, &ignored);
    from = child;
    fx = tx;
    fy = ty;
  }
  version = 0;
  return 0;
}

// Does nothing once Escape has cancelled the drag, so this object can't start another one
// afterwards.
void XdndSource::move_to(int x, int y) {
  if (!display_ || escaped_) return;
  Display* d = dpy(display_);
  long version = 0;
  const unsigned long under = aware_window_at(x, y, version);
  if (under != target_) {
    if (target_ != 0) send(target_, "XdndLeave", 0, 0, 0, 0);
    target_ = under;
    target_version_ = version;
    // The answer of the old target says nothing about the new one, so a release before the first
    // XdndStatus won't drop unless forced.
    last_accepted_ = false;
    if (target_ != 0) {
      // The top byte holds the version, at most 5, and bit 0 says that the types are in
      // XdndTypeList. Version 5 with many types gives 0x05000001.
      const long used = std::min(target_version_, 5L);
      const long flags = (used << 24) | (many_types_ ? 1 : 0);
      if (many_types_) {
        send(target_, "XdndEnter", flags, 0, 0, 0);
      } else {
        send(target_, "XdndEnter", flags, static_cast<long>(atom(d, "text/uri-list")), 0, 0);
      }
    }
  }
  if (target_ != 0) {
    // Root coordinates share one item, x in the high half: (300, 200) becomes 0x012C00C8.
    send(target_, "XdndPosition", 0, (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime,
         static_cast<long>(atom(d, "XdndActionCopy")));
  }
  handle_pending();
}

// The sync first brings in whatever the server has already queued for this client; the loop then
// empties the queue without waiting for more.
void XdndSource::handle_pending() {
  Display* d = dpy(display_);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == KeyPress && holding_ &&
        XLookupKeysym(&event.xkey, 0) == static_cast<KeySym>(XK_Escape)) {
      // Escape cancels the drag and gives the pointer and the keyboard back.
      escaped_ = true;
      if (target_ != 0) send(target_, "XdndLeave", 0, 0, 0, 0);
      target_ = 0;
      release_grabs();
      continue;
    }
    if (event.type == ClientMessage) {
      const auto& message = event.xclient;
      if (message.message_type == atom(d, "XdndStatus")) {
        ++statuses_;
        last_accepted_ = (message.data.l[1] & 1) != 0;
      } else if (message.message_type == atom(d, "XdndFinished")) {
        finished_ = (message.data.l[1] & 1) != 0;
      }
    } else if (event.type == SelectionRequest) {
      const auto& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // None tells the requestor that the conversion was refused. It stands for any target but
      // text/uri-list, although many_types_ advertises others.
      reply.xselection.property = None;
      if (request.target == atom(d, "text/uri-list") && request.property != None) {
        // The data must be in the property before SelectionNotify is sent, since that event tells
        // the requestor to read it.
        XChangeProperty(d, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list_.data()),
                        static_cast<int>(list_.size()));
        reply.xselection.property = request.property;
        ++lists_served_;
      }
      XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
  }
}

bool XdndSource::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!display_) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    handle_pending();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waiting at most 20 ms at a time lets `done` be checked again even when it depends on
    // something other than X events.
    pollfd fd{ConnectionNumber(dpy(display_)), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 20)));
  }
}

XdndSource::Release XdndSource::release(bool force_drop) {
  Release result;
  if (!display_ || target_ == 0) return result;
  if (last_accepted_ || force_drop) {
    // Cleared before the drop, so that only an XdndFinished handled from here on counts. Without
    // one, pump_until gives up at its default limit and `finished` stays false.
    finished_.reset();
    send(target_, "XdndDrop", 0, CurrentTime, 0, 0);
    result.dropped = true;
    pump_until([&] { return finished_.has_value(); });
    result.finished = finished_.has_value();
    result.accepted = finished_.value_or(false);
  } else {
    send(target_, "XdndLeave", 0, 0, 0, 0);
    handle_pending();
  }
  target_ = 0;
  return result;
}

void XdndSource::cancel() {
  if (!display_ || target_ == 0) return;
  send(target_, "XdndLeave", 0, 0, 0, 0);
  handle_pending();
  target_ = 0;
}

}  // namespace tovra::test
