#include "desk/desk_view_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cmath>

#include "input/evdev_keys.h"
#include "input/key_table.h"

namespace tovra::desk {
namespace {

constexpr int kPollMillis = 10;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

class PictureDrawer {
 public:
  PictureDrawer(Display* display, Window window) : display_(display), window_(window) {
    gc_ = XCreateGC(display_, window_, 0, nullptr);
  }
  ~PictureDrawer() { XFreeGC(display_, gc_); }

  void draw(const DeskPicture& picture) {
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    if (depth != 24 && depth != 32) return;
    // The picture's bytes are blue, green, red, 255: a 32-bit little-endian TrueColor pixel.
    XImage* image =
        XCreateImage(display_, visual, depth, ZPixmap, 0,
                     const_cast<char*>(reinterpret_cast<const char*>(picture.pixels.data())),
                     picture.width, picture.height, 32, int(picture.width) * 4);
    if (image == nullptr) return;
    XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, picture.width, picture.height);
    image->data = nullptr;  // owned by the picture
    XDestroyImage(image);
    XFlush(display_);
  }

 private:
  Display* display_;
  Window window_;
  GC gc_;
};

}  // namespace

std::optional<uint8_t> hid_of_x_keycode(unsigned keycode) {
  if (keycode < 8) return std::nullopt;
  auto scan = evdev_to_scan_code(keycode - 8);
  if (!scan) return std::nullopt;
  return scan_code_to_hid(scan->code, scan->extended);
}

Result<bool> run_desk_window(const DeskWindowInputs& in) {
  std::unique_ptr<Display, DisplayCloser> owned(XOpenDisplay(nullptr));
  if (!owned) return fail("sem tela gráfica (DISPLAY) para a janela da mesa");
  Display* display = owned.get();
  const msg::DeskReady& ready = in.session->ready();
  const uint32_t width = std::max<uint32_t>(ready.width, 1);
  const uint32_t height = std::max<uint32_t>(ready.height, 1);
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                      BlackPixel(display, screen), BlackPixel(display, screen));
  if (window == 0) return fail("o X não criou a janela da mesa");
  XStoreName(display, window, in.title.c_str());
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XSelectInput(display, window,
               ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                   KeyPressMask | KeyReleaseMask | EnterWindowMask | LeaveWindowMask |
                   StructureNotifyMask);
  XMapRaised(display, window);
  XFlush(display);
  in.shown->store(true);
  PictureDrawer drawer(display, window);

  bool closed_by_user = false;
  std::optional<std::pair<double, double>> last;
  auto host_point = [&](int x, int y) { return view_to_host(x, y, width, height, ready.area); };
  auto send = [&](const InputEvent& event) { (void)in.session->send_input(event); };
  while (!in.ended->load()) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0) (void)::poll(&fd, 1, kPollMillis);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case ClientMessage:
          if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) closed_by_user = true;
          break;
        case Expose:
          if (auto picture = in.slot->peek()) drawer.draw(*picture);
          break;
        case EnterNotify: {
          auto p = host_point(event.xcrossing.x, event.xcrossing.y);
          send(input_event::Enter{p.first, p.second});
          last = p;
          break;
        }
        case LeaveNotify:
          send(input_event::Leave{});
          last.reset();
          break;
        case MotionNotify: {
          auto p = host_point(event.xmotion.x, event.xmotion.y);
          const double dx = last ? p.first - last->first : 0;
          const double dy = last ? p.second - last->second : 0;
          send(input_event::Move{p.first, p.second, dx, dy});
          last = p;
          break;
        }
        case ButtonPress:
        case ButtonRelease: {
          const bool down = event.type == ButtonPress;
          const unsigned b = event.xbutton.button;
          if (b == Button1 || b == Button2 || b == Button3) {
            const uint8_t button = b == Button1 ? 0 : b == Button3 ? 1 : 2;
            send(input_event::Button{button, down});
          } else if (down && b >= 4 && b <= 7) {
            send(input_event::Scroll{b == 6 ? -1 : b == 7 ? 1 : 0, b == 4 ? 1 : b == 5 ? -1 : 0});
          }
          break;
        }
        case KeyPress:
        case KeyRelease:
          if (auto hid = hid_of_x_keycode(event.xkey.keycode)) {
            send(input_event::Key{*hid, event.type == KeyPress});
          }
          break;
        default:
          break;
      }
    }
    if (closed_by_user) break;
    if (auto picture = in.slot->take()) drawer.draw(*picture);
  }
  XDestroyWindow(display, window);
  XFlush(display);
  return closed_by_user;
}

}  // namespace tovra::desk
