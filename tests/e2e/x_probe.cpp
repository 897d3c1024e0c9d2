// An X client of its own that prints what is held down on the display in DISPLAY: the key codes
// ("teclas: 38 50") and the pointer buttons ("botões: 1"), each list empty when nothing is.
// Exits with 1 when the display cannot be opened.
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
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
