// An X client of its own that prints what is held down on the display in DISPLAY: the key codes
// ("teclas: 38 50") and the pointer buttons ("botões: 1"), each list empty when nothing is.
// Exits with 1 when the display cannot be opened.
//   x_probe pixel X Y [X Y]...
//                         prints the root window's colour at each X,Y as RRGGBB (hexadecimal),
//                         one a line
//   x_probe close NAME    asks the top-level window named NAME to close, as a window manager's
//                         close button does (exit 2 when there is none); with a window manager,
//                         among the windows of its client list
//   x_probe shot FILE     writes the whole root window to FILE as a binary PPM picture
//   x_probe busy SECONDS  paints the root window for SECONDS: a band of fresh noise across rows
//                         300 to 315 sixty times a second (a picture that needs a high rate to
//                         carry well), and a block from 20,120 to 219,279 that turns red and
//                         blue in turns, a second each by the clock, starting red
//   x_probe watch X Y S   looks at the root window's colour at X,Y every 20 ms for S seconds and
//                         prints "MS RRGGBB" whenever it differs from the last look (MS: since
//                         the first look), flushed at once
//   x_probe presses N S   prints "pronto" once it listens, then the button number of each of the
//                         next N pointer button presses on the display, one a line, as they come
//                         (wheel notches are presses of 4/5 up/down, 6/7 left/right); exit 3 when
//                         S seconds pass first
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

void sleep_ms(int ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1'000'000L};
  nanosleep(&pause, nullptr);
}

// The root window's colour at x,y as RRGGBB, or -1 when it cannot be read.
long pixel_at(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -1;
  const long colour = static_cast<long>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return colour;
}

int print_pixel(Display* display, int x, int y) {
  const long colour = pixel_at(display, x, y);
  if (colour < 0) return 1;
  std::printf("%06lx\n", colour);
  return 0;
}

int watch_pixel(Display* display, int x, int y, int seconds) {
  const int64_t start = monotonic_ms();
  long last = -2;
  for (int64_t now = start; now - start < int64_t{seconds} * 1000; now = monotonic_ms()) {
    const long colour = pixel_at(display, x, y);
    if (colour < 0) return 1;
    if (colour != last) {
      std::printf("%lld %06lx\n", static_cast<long long>(now - start), colour);
      std::fflush(stdout);
      last = colour;
    }
    sleep_ms(20);
  }
  return 0;
}

int write_shot(Display* display, const char* path) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, attributes.width,
                            attributes.height, AllPlanes, ZPixmap);
  if (!image) return 1;
  FILE* file = std::fopen(path, "wb");
  if (!file) return 1;
  std::fprintf(file, "P6\n%d %d\n255\n", attributes.width, attributes.height);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16),
                                    static_cast<unsigned char>(pixel >> 8),
                                    static_cast<unsigned char>(pixel)};
      std::fwrite(rgb, 1, 3, file);
    }
  }
  std::fclose(file);
  XDestroyImage(image);
  return 0;
}

int close_window(Display* display, const char* name) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window manager lists the windows it manages (its frames hold them); else the root's own.
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* clients = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                         &actual, &format, &items, &after, &clients) == Success &&
      clients && items > 0) {
    children = reinterpret_cast<Window*>(clients);
    count = static_cast<unsigned>(items);
  } else {
    if (clients) XFree(clients);
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  }
  int status = 2;
  for (unsigned i = 0; i < count && status != 0; ++i) {
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title && std::strcmp(title, name) == 0) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      XSendEvent(display, children[i], False, NoEventMask, &event);
      XSync(display, False);
      status = 0;
    }
    if (title) XFree(title);
  }
  if (children) XFree(children);
  return status;
}

int paint_busy(Display* display, int seconds) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  constexpr int kWidth = 640, kBand = 16;
  auto* data = static_cast<char*>(std::calloc(size_t{kWidth} * kBand, 4));
  XImage* band =
      XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                   0, data, kWidth, kBand, 32, kWidth * 4);
  GC gc = XCreateGC(display, root, 0, nullptr);
  uint32_t random = 7;
  const int64_t start = monotonic_ms();
  // The block's colour follows the clock, so a painter held up by a busy machine does not catch
  // up in a burst of colours too short to be seen; a late paint is not made up for.
  for (int64_t now = start; now - start < int64_t{seconds} * 1000; now = monotonic_ms()) {
    for (int y = 0; y < kBand; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        random = random * 1664525u + 1013904223u;
        XPutPixel(band, x, y, random >> 8);
      }
    }
    XPutImage(display, root, gc, band, 0, 0, 0, 300, kWidth, kBand);
    XSetForeground(display, gc, ((now - start) / 1000) % 2 == 0 ? 0xFF0000 : 0x0000FF);
    XFillRectangle(display, root, gc, 20, 120, 200, 160);
    XSync(display, False);
    sleep_ms(1000 / 60);
  }
  XFreeGC(display, gc);
  XDestroyImage(band);
  return 0;
}

// Raw presses of the master pointer: every client's presses, XTest's included, whatever window
// is under the pointer.
int print_presses(Display* display, int count, int seconds) {
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return 1;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawButtonPress);
  XIEventMask event_mask{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(display, DefaultRootWindow(display), &event_mask, 1);
  XSync(display, False);
  std::printf("pronto\n");
  std::fflush(stdout);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + seconds * 1000LL;
  while (count > 0) {
    while (count > 0 && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
      if (!XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress) {
        std::printf("%d\n", static_cast<const XIRawEvent*>(cookie->data)->detail);
        std::fflush(stdout);
        count -= 1;
      }
      XFreeEventData(display, cookie);
    }
    if (count == 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) return 3;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    poll(&wait, 1, static_cast<int>(left < 100 ? left : 100));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  if (argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "pixel") == 0) {
    int status = 0;
    for (int i = 2; i + 1 < argc && status == 0; i += 2) {
      status = print_pixel(display, std::atoi(argv[i]), std::atoi(argv[i + 1]));
    }
    XCloseDisplay(display);
    return status;
  }
  if (argc == 3 && std::strcmp(argv[1], "shot") == 0) {
    const int status = write_shot(display, argv[2]);
    XCloseDisplay(display);
    return status;
  }
  if (argc == 3 && std::strcmp(argv[1], "busy") == 0) {
    const int status = paint_busy(display, std::atoi(argv[2]));
    XCloseDisplay(display);
    return status;
  }
  if (argc == 5 && std::strcmp(argv[1], "watch") == 0) {
    const int status =
        watch_pixel(display, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    XCloseDisplay(display);
    return status;
  }
  if (argc == 4 && std::strcmp(argv[1], "presses") == 0) {
    const int status = print_presses(display, std::atoi(argv[2]), std::atoi(argv[3]));
    XCloseDisplay(display);
    return status;
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
    const int status = close_window(display, argv[2]);
    XCloseDisplay(display);
    return status;
  }
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::printf("teclas:");
  for (int code = 0; code < 256; ++code) {
    if ((keys[code / 8] >> (code % 8)) & 1) std::printf(" %d", code);
  }
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  std::printf("\nbotões:");
  for (int button = 1; button <= 5; ++button) {
    if (mask & (Button1Mask << (button - 1))) std::printf(" %d", button);
  }
  std::printf("\n");
  XCloseDisplay(display);
  return 0;
}
