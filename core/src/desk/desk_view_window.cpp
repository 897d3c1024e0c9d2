/*
 * Shows the host's decoded pictures in an X11 window and turns X events into input for the host.
 * One thread runs the loop in run_desk_window, which waits on the X connection and the picture
 * slot, drains the X queue, then paints the newest picture. Pointer, button, wheel, key and focus
 * events pass through the input gate, and what the gate returns is sent to the session. Painting
 * records where the picture landed, and pointer mapping reads that rectangle, so the two must stay
 * in step. Window properties and the event mask are set before mapping, and focus is taken after
 * the first MapNotify.
 */
#include "desk/desk_view_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "desk/desk_input_gate.h"
#include "desk/desk_island.h"
#include "desk/x11_desktops.h"
#include "input/evdev_keys.h"
#include "input/key_table.h"
#include "input/x11_monitors.h"
#include "state/log.h"

namespace tovra::desk {
namespace {

// The longest wait of one loop pass. The `ended` flag, the hot zone timer and the island's tick
// have no descriptor to wake the poll, so this bounds how late they are noticed.
constexpr int kPollMillis = 10;
// The hot zone at the top centre of the desk that opens the island.
constexpr int kHotHalfWidth = 320;
// How long the pointer has to stay in the hot zone before the island expands, so that merely
// brushing the top edge does not open it.
constexpr auto kHotRest = std::chrono::milliseconds(350);
constexpr auto kOpenedSpan = std::chrono::seconds(3);
constexpr auto kHotSpan = std::chrono::milliseconds(1200);
constexpr const char* kWindowClass = "VantiroMesa";
// The raw wheel delta of one notch.
constexpr int32_t kWheelNotch = 120;

// One press of an X wheel button is one notch: 4/5 up/down, 6/7 left/right. The host counts raw
// wheel deltas, positive away from the user and to the right.
gate_event::Wheel wheel_notch(unsigned x_button) {
  // The pair is horizontal, then vertical: button 4 gives {0, 120} and button 6 gives {-120, 0}.
  switch (x_button) {
    case 4:
      return {0, kWheelNotch};
    case 5:
      return {0, -kWheelNotch};
    case 6:
      return {-kWheelNotch, 0};
    case 7:
      return {kWheelNotch, 0};
    default:
      return {};
  }
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The whole rectangle of the monitor under the pointer, else of the primary monitor, else the
// screen.
Rect monitor_under_pointer(Display* display) {
  return pointer_monitor(display).value_or(Rect{0, 0, DisplayWidth(display, DefaultScreen(display)),
                                                DisplayHeight(display, DefaultScreen(display))});
}

// Called before the window is mapped, so that the window manager finds these properties when it
// first takes the window on.
void set_window_identity(Display* display, Window window, const std::string& title) {
  // Xlib's struct has non-const pointers although XSetClassHint only reads the strings, hence the
  // casts.
  XClassHint hint{const_cast<char*>("vantiro"), const_cast<char*>(kWindowClass)};
  XSetClassHint(display, window, &hint);
  // _NET_WM_NAME carries the title as UTF-8, which accents and the middle dot need. XStoreName
  // below sets the older WM_NAME for programs that read only that.
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XStoreName(display, window, title.c_str());
  // Full screen from the start: the window manager maps it without decorations over the panels.
  Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  // Writing the state directly works only while the window is unmapped; under EWMH a mapped window
  // has to ask through a client message to the root.
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&fullscreen), 1);
}

void set_window_desktop(Display* display, Window window, uint32_t desktop) {
  // Xlib reads format 32 data as an array of long, which is 8 bytes on 64-bit Linux, so the 32-bit
  // number is widened first. Passing the address of `desktop` would read past it.
  const long value = desktop;
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

// An EWMH request is a client message sent to the root window with the substructure masks, which
// is how it reaches the window manager. Source indication 2 is the one for pagers, meaning a
// direct act of the user.
void ask_active(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Takes the keyboard focus and asks the window manager to make the window active. The window may
// have stopped being viewable on the way (its desktop left the screen): that refusal is ignored.
void take_focus(Display* display, Window window) {
  // The first sync lets errors of earlier requests reach the usual handler. The second, after the
  // focus request, makes a refusal arrive while the ignoring handler is still installed; without
  // it the error could come later and, under Xlib's default handler, end the process.
  XSync(display, False);
  auto previous = XSetErrorHandler(ignore_x_error);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  XSetErrorHandler(previous);
  ask_active(display, window);
  XFlush(display);
}

// Focus events that move the keyboard focus to or away from the window itself; those of grabs
// (the window manager's shortcuts) and of windows inside it are not.
bool real_focus_change(const XFocusChangeEvent& event) {
  // NotifyWhileGrabbed is a real change that happened during a grab, so it counts. NotifyGrab and
  // NotifyUngrab merely mark a grab's start and end, and NotifyInferior a move between the window
  // and its child.
  return (event.mode == NotifyNormal || event.mode == NotifyWhileGrabbed) &&
         event.detail != NotifyInferior;
}

// Paints pictures and bars with one black graphics context, which it owns. The display and window
// are borrowed, and the display must still be open when the drawer is destroyed.
class PictureDrawer {
 public:
  PictureDrawer(Display* display, Window window) : display_(display), window_(window) {
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc_, BlackPixel(display_, DefaultScreen(display_)));
  }
  ~PictureDrawer() { XFreeGC(display_, gc_); }

  // Draws the picture scaled to fit the client area, with black bars around it; where it went.
  ShownRect draw(const DeskPicture& picture, int cw, int ch) {
    const ShownRect shown = fit_picture(cw, ch, picture.width, picture.height);
    // Top and bottom bars span the full width and the side bars fill the rows between, so the
    // picture's own area is not blackened first and does not flicker. For an empty rectangle the
    // second fill covers the whole client area.
    fill(0, 0, cw, shown.y);
    fill(0, shown.y + shown.h, cw, ch - shown.y - shown.h);
    fill(0, shown.y, shown.x, shown.h);
    fill(shown.x + shown.w, shown.y, cw - shown.x - shown.w, shown.h);
    if (shown.w > 0 && shown.h > 0) {
      // A picture that fits at its own size is sent from its buffer directly, without the scaling
      // copy.
      if (uint32_t(shown.w) == picture.width && uint32_t(shown.h) == picture.height) {
        put(picture.pixels.data(), shown);
      } else {
        scaled_ = scale_picture(picture, shown.w, shown.h);
        put(scaled_.data(), shown);
      }
    }
    XFlush(display_);
    return shown;
  }

  void black(int cw, int ch) {
    fill(0, 0, cw, ch);
    XFlush(display_);
  }

 private:
  void fill(int x, int y, int w, int h) {
    // X takes sizes as unsigned, so a negative one would turn into a huge rectangle; empty bars
    // are skipped here too.
    if (w > 0 && h > 0) XFillRectangle(display_, window_, gc_, x, y, w, h);
  }
  void put(const uint8_t* pixels, const ShownRect& at) {
    const int screen = DefaultScreen(display_);
    const int depth = DefaultDepth(display_, screen);
    // The four-byte pixels match these depths only, so at other depths nothing is put.
    if (depth != 24 && depth != 32) return;
    // The picture's bytes are blue, green, red, 255: a 32-bit little-endian TrueColor pixel.
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), depth, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(pixels)), at.w,
                                 at.h, 32, at.w * 4);
    if (image == nullptr) return;
    XPutImage(display_, window_, gc_, image, 0, 0, at.x, at.y, at.w, at.h);
    // XDestroyImage would otherwise free the pixels, which belong to the picture or to `scaled_`.
    image->data = nullptr;  // borrowed
    XDestroyImage(image);
  }

  Display* display_;
  Window window_;
  GC gc_;
  std::vector<uint8_t> scaled_;
};

// Converting a double outside the int32_t range is undefined behaviour, so it is clamped first:
// 3e9 becomes 2147483647, and NaN becomes 0.
int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= double(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= double(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// X key codes start at 8, so a smaller one would wrap in the subtraction. X code 38 is evdev code
// 30, which is looked up as a scan code and then as a HID usage.
std::optional<uint8_t> hid_of_x_keycode(unsigned keycode) {
  if (keycode < 8) return std::nullopt;
  auto scan = evdev_to_scan_code(keycode - 8);
  if (!scan) return std::nullopt;
  return scan_code_to_hid(scan->code, scan->extended);
}

// A 1280x720 picture in a 1000x1000 area scales by min(0.78125, 1.388...) = 0.78125. It becomes
// 1000x563 (562.5 rounded) at y = 437 / 2 = 218, which leaves 218 black rows above and 219 below.
// An empty picture or area gives an empty rectangle.
ShownRect fit_picture(int32_t cw, int32_t ch, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || cw <= 0 || ch <= 0) return {};
  const double sx = double(cw) / width;
  const double sy = double(ch) / height;
  const double s = std::isnan(sy) ? sx : std::min(sx, sy);
  ShownRect shown;
  shown.w = saturate(std::round(width * s));
  shown.h = saturate(std::round(height * s));
  shown.x = (cw - shown.w) / 2;
  shown.y = (ch - shown.h) / 2;
  return shown;
}

std::vector<uint8_t> scale_picture(const DeskPicture& picture, int32_t w, int32_t h) {
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  if (w <= 0 || h <= 0 || picture.width == 0 || picture.height == 0) return out;
  // The source column of each target column is worked out once and reused for all rows. Going from
  // 2 pixels to 3 gives columns 0, 0, 1; from 4 to 2 gives 0, 2. The product is 64-bit so that it
  // cannot overflow.
  std::vector<uint32_t> columns(static_cast<size_t>(w));
  for (int32_t x = 0; x < w; ++x) {
    columns[x] = uint32_t((uint64_t(x) * picture.width) / uint64_t(w));
  }
  // Pixels are copied as whole 32-bit values, so the source must hold width * height * 4 bytes
  // with no padding between rows.
  const auto* source = reinterpret_cast<const uint32_t*>(picture.pixels.data());
  auto* dest = reinterpret_cast<uint32_t*>(out.data());
  for (int32_t y = 0; y < h; ++y) {
    const uint32_t row = uint32_t((uint64_t(y) * picture.height) / uint64_t(h));
    const uint32_t* line = source + size_t(row) * picture.width;
    uint32_t* target = dest + size_t(y) * size_t(w);
    for (int32_t x = 0; x < w; ++x) target[x] = line[columns[x]];
  }
  return out;
}

// Owns the X connection for the whole run: `owned` is declared first, so the drawer and the island
// are destroyed before the display closes.
Result<bool> run_desk_window(const DeskWindowInputs& in) {
  std::unique_ptr<Display, DisplayCloser> owned(XOpenDisplay(nullptr));
  if (!owned) return fail("sem tela gráfica (DISPLAY) para a janela da mesa");
  Display* display = owned.get();
  const msg::DeskReady& ready = in.session->ready();

  // A desktop of its own, at the end of the row, when a window manager keeps desktops.
  X11Desktops desktops(display);
  // Read before a desktop is added and shown, since the end of this function takes the user back
  // to it.
  const std::optional<uint32_t> before = desktops.current();
  std::optional<uint32_t> ours;
  // When no desktop is added, `ours` stays empty: the window opens without one of its own and the
  // later desktop steps are skipped. A failure here is reported but does not stop the desk.
  if (desktops.count()) {
    auto added = desktops.add_desk_desktop();
    if (added) {
      ours = *added;
    } else {
      status_line("mesa: " + added.error().chain());
    }
  }

  const Rect monitor = monitor_under_pointer(display);
  // X refuses a window with a zero side.
  int cw = std::max(monitor.w, 1);
  int ch = std::max(monitor.h, 1);
  const int screen = DefaultScreen(display);
  Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), monitor.x, monitor.y, cw, ch, 0,
                          BlackPixel(display, screen), BlackPixel(display, screen));
  if (window == 0) return fail("o X não criou a janela da mesa");
  set_window_identity(display, window, in.title);
  if (ours) set_window_desktop(display, window, *ours);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol registered, the window manager's close button arrives as a ClientMessage
  // instead of the connection being cut.
  XSetWMProtocols(display, window, &delete_window, 1);
  // Selected before mapping; otherwise the first MapNotify and Expose, which start the focus and
  // the painting, could be missed.
  XSelectInput(display, window,
               ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                   KeyPressMask | KeyReleaseMask | EnterWindowMask | LeaveWindowMask |
                   StructureNotifyMask | FocusChangeMask);
  if (ours) (void)desktops.switch_to(*ours);
  XMapRaised(display, window);
  ask_active(display, window);
  XFlush(display);
  // From here on, the end of standard input sets `ended` for the loop below to see, instead of
  // ending the process.
  in.shown->store(true);
  status_line(ours ? fmt::format("mesa: janela aberta na área de trabalho {}", *ours + 1)
                   : std::string("mesa: janela aberta"));
  PictureDrawer drawer(display, window);
  DeskIsland island(display, window, ready.name);
  island.expand(kOpenedSpan);
  // When the pointer was first seen in the hot zone; empty while it is outside or after the rest
  // has been used up.
  std::optional<Clock::Steady::time_point> hot_since;
  Clock& clock = SystemClock::instance();
  auto in_hot_zone = [&](int x, int y, int rows) {
    // With a width of 1920 the zone runs from x = 641 to 1279. `rows` is the last row included, so
    // 1 means rows 0 and 1.
    return y <= rows && std::abs(x - cw / 2) < kHotHalfWidth;
  };

  bool closed_by_user = false;
  bool mapped_once = false;
  ShownRect shown;
  DeskInputGate gate;
  uint64_t sent_events = 0;
  uint64_t failed_sends = 0;
  auto host_point = [&](int x, int y) {
    // Takes off the picture's offset, so points on the black bars fall outside the view and are
    // clamped to its nearest edge. Before the first picture the view counts as 1x1, which maps
    // each point to the origin of the host's area.
    return view_to_host(x - shown.x, y - shown.y, uint32_t(std::max(shown.w, 1)),
                        uint32_t(std::max(shown.h, 1)), ready.area);
  };
  // Only the first success and the first failure are logged, since motion can produce a great many
  // events. A failed send does not end the loop.
  auto send = [&](const InputEvent& event) {
    auto sent = in.session->send_input(event);
    if (sent) {
      if (sent_events++ == 0) status_line("mesa: primeiro evento de mouse ou teclado enviado");
    } else if (failed_sends++ == 0) {
      status_line("mesa: não consegui mandar o mouse e o teclado: " + sent.error().chain());
    }
  };
  // The single way into the gate: its outcome is applied in order, with the focus taken before the
  // messages go out.
  auto feed = [&](const GateEvent& event) {
    const GateOutcome outcome = gate.handle(event);
    if (outcome.take_focus) take_focus(display, window);
    if (outcome.gained) {
      status_line("mesa: janela em foco (mouse e teclado vão para lá)");
      island.expand(kOpenedSpan);
    }
    if (outcome.lost) status_line("mesa: janela sem foco");
    for (const auto& message : outcome.send) send(message);
  };
  auto pointer_at = [&](int x, int y) {
    auto p = host_point(x, y);
    feed(gate_event::Pointer{p.first, p.second});
  };
  auto paint = [&](const std::optional<DeskPicture>& picture) {
    if (picture) {
      // Keeps the new place of the picture for host_point; the black branch leaves the old one as
      // it was.
      shown = drawer.draw(*picture, cw, ch);
    } else {
      drawer.black(cw, ch);
    }
  };
  while (!in.ended->load()) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {in.slot->ready_fd(), POLLIN, 0}};
    // Xlib may already hold events that it read from the socket, and poll would then sleep
    // although there is work. The poll result is not needed, as the queue and the slot are checked
    // directly afterwards.
    if (XPending(display) == 0) (void)::poll(fds, 2, kPollMillis);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // The island's events are handled apart, and none of them reach the gate or the host.
      if (event.xany.window == island.window()) {
        auto action = island.handle(event);
        if (!action) continue;
        if (action->kind == IslandAction::Kind::close) {
          closed_by_user = true;
        } else if (action->kind == IslandAction::Kind::home) {
          X11Desktops(display).step_back();
        } else if (action->kind == IslandAction::Kind::go_to_desk) {
          // When the other desk's desktop cannot be reached, its window is at least raised.
          if (!X11Desktops(display).go_to_window(action->desk)) {
            XRaiseWindow(display, action->desk);
          }
        }
        continue;
      }
      switch (event.type) {
        case ClientMessage:
          if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) closed_by_user = true;
          break;
        case ConfigureNotify:
          // ConfigureNotify also reports moves, so only a changed size repaints. The new size is
          // stored first because paint fits the picture to it; peek supplies the current picture
          // without waiting for a new one.
          if (event.xconfigure.width != cw || event.xconfigure.height != ch) {
            cw = std::max(event.xconfigure.width, 1);
            ch = std::max(event.xconfigure.height, 1);
            paint(in.slot->peek());
          }
          break;
        case Expose:
          // `count` is the number of Expose events still to follow, so a burst of them leads to
          // one full repaint, at the last.
          if (event.xexpose.count == 0) paint(in.slot->peek());
          break;
        case MapNotify:
          // The window can be mapped again later, for example when its desktop comes back; moving
          // it and taking the focus happen just the first time. X refuses focus to a window that
          // is not viewable, which is why this waits for the map.
          if (!mapped_once) {
            mapped_once = true;
            // Once more now that the window manager has the window, for one that placed it
            // before it read the desktop property.
            if (ours) desktops.move_window(window, *ours);
            take_focus(display, window);
          }
          break;
        case UnmapNotify:
          // A window that is no longer mapped cannot hold the focus, so the gate is told here as
          // well as on FocusOut.
          feed(gate_event::FocusLost{});
          break;
        case EnterNotify:
          pointer_at(event.xcrossing.x, event.xcrossing.y);
          break;
        case FocusIn:
          if (real_focus_change(event.xfocus)) feed(gate_event::FocusGained{});
          break;
        case FocusOut:
          if (real_focus_change(event.xfocus)) feed(gate_event::FocusLost{});
          break;
        case MotionNotify: {
          // Motion inside the zone keeps the first time, so the rest measures time spent in the
          // zone, not stillness. Motion elsewhere, or without focus, starts it over.
          if (!gate.focused() || !in_hot_zone(event.xmotion.x, event.xmotion.y, 1)) {
            hot_since.reset();
          } else if (!hot_since) {
            hot_since = clock.now();
          }
          pointer_at(event.xmotion.x, event.xmotion.y);
          break;
        }
        case ButtonPress:
        case ButtonRelease: {
          const bool down = event.type == ButtonPress;
          const unsigned b = event.xbutton.button;
          if (b == Button1 || b == Button2 || b == Button3) {
            // X numbers the buttons left 1, middle 2, right 3; the gate gets left 0, right 1,
            // middle 2.
            const uint8_t button = b == Button1 ? 0 : b == Button3 ? 1 : 2;
            auto p = host_point(event.xbutton.x, event.xbutton.y);
            feed(gate_event::Press{button, down, p.first, p.second});
          } else if (down && b >= 4 && b <= 7) {
            feed(wheel_notch(b));
          }
          break;
        }
        case KeyPress:
        case KeyRelease: {
          // The window's own chords: Ctrl and Alt already went to the host, the key does not.
          const bool chord = (event.xkey.state & ControlMask) && (event.xkey.state & Mod1Mask);
          // Index 0 is the key's symbol without Shift, so the chords do not depend on the Shift
          // state.
          const KeySym sym = XLookupKeysym(&event.xkey, 0);
          // Acts on the press, but the release during the chord is swallowed too, so the host gets
          // neither.
          if (chord && (sym == XK_w || sym == XK_W || sym == XK_Home)) {
            if (event.type == KeyPress && sym == XK_Home) {
              X11Desktops(display).step_back();
            } else if (event.type == KeyPress) {
              closed_by_user = true;
            }
            break;
          }
          // A key without a HID usage is dropped.
          if (auto hid = hid_of_x_keycode(event.xkey.keycode)) {
            feed(gate_event::KeyChange{*hid, event.type == KeyPress});
          }
          break;
        }
        default:
          break;
      }
    }
    if (closed_by_user) break;
    // Painted after the event queue is drained, so a new picture uses the latest window size.
    if (auto picture = in.slot->take()) paint(picture);
      // GCC 12 at -O2 takes hot_since's time as read while it may be empty: it is read only after
      // the test that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (hot_since && clock.now() - *hot_since >= kHotRest) {
#pragma GCC diagnostic pop
      // Cleared before the check, so one rest opens the island at most once; the next motion in
      // the zone starts a new one.
      hot_since.reset();
      Window root = 0;
      Window child = 0;
      int rx = 0;
      int ry = 0;
      int x = 0;
      int y = 0;
      unsigned mask = 0;
      // The timer knows only the last motion event, so the server is asked where the pointer is
      // now. Rows up to 3 are accepted, a little more than the rows that started the timer.
      if (XQueryPointer(display, window, &root, &child, &rx, &ry, &x, &y, &mask) &&
          gate.focused() && in_hot_zone(x, y, 3)) {
        island.expand(kHotSpan);
      }
    }
    island.tick();
  }
  // Sent while the session is still open, so that whatever the gate releases on losing focus can
  // still reach the host.
  feed(gate_event::FocusLost{});
  XDestroyWindow(display, window);
  // Waits until the server has handled the destroy before the desktops are examined.
  XSync(display, False);
  if (ours) {
    // Back where the user was, then away with the desktops that desks opened and left empty.
    if (desktops.current() == ours) {
      const uint32_t back = before && *before != *ours ? *before : 0;
      (void)desktops.switch_to(back);
    }
    desktops.trim_desk_desktops(window);
  }
  return closed_by_user;
}

}  // namespace tovra::desk
