// A file manager's drag for the e2e tests: `xdnd_drag FILE...` on the display in DISPLAY waits for
// the left button to go down, then drags the files' URIs wherever the pointer goes (the tests move
// the pointer with xdotool), serving the list to the targets it meets, until the button goes up:
// it then drops on an accepting target or leaves a refusing one, prints what happened and exits 0.
// Lines on standard output: "alvo <window>" each time the target changes, "lista entregue" when a
// target took the list, "solto sem alvo", "solto: recusado" or "solto: aceito". Exits 2 after 30 s
// without a release (a safety net, not a measure).
// `xdnd_drag --grab FILE...` also holds the pointer and the keyboard from the press on, as toolkit
// file managers do; Escape cancels the drag ("cancelado com Escape") and the release that follows
// only ends the program ("solto depois de cancelado").
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/xdnd_source.h"

namespace {

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "file://";
  const std::filesystem::path whole = std::filesystem::absolute(path);
  for (unsigned char c : whole.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string list;
  int first = 1;
  const bool grab = argc > 1 && std::string(argv[1]) == "--grab";
  if (grab) first = 2;
  for (int i = first; i < argc; ++i) list += file_uri(argv[i]) + "\r\n";
  Display* pointer = XOpenDisplay(nullptr);
  if (!pointer) {
    std::fprintf(stderr, "xdnd_drag: sem display\n");
    return 1;
  }
  struct Closer {
    Display* display;
    ~Closer() { XCloseDisplay(display); }
  } closer{pointer};
  tovra::test::XdndSource source("", list);
  if (!source.connected()) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool down_seen = false;
  int last_x = -1;
  int last_y = -1;
  unsigned long last_target = 0;
  int served = 0;
  bool escape_said = false;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    XQueryPointer(pointer, DefaultRootWindow(pointer), &root, &child, &x, &y, &wx, &wy, &mask);
    const bool down = (mask & Button1Mask) != 0;
    if (down && grab && !down_seen && !source.hold_grabs()) {
      std::fprintf(stderr, "xdnd_drag: não consegui segurar o mouse e o teclado\n");
      return 1;
    }
    if (down) {
      down_seen = true;
      // Positions follow the pointer; the same place again is sent too, as a drag source resends
      // its position while the target asks for it.
      source.move_to(x, y);
      last_x = x;
      last_y = y;
    } else if (down_seen) {
      if (source.escaped()) {
        std::printf("solto depois de cancelado\n");
        return 0;
      }
      source.release_grabs();
      if (source.target() == 0) {
        std::printf("solto sem alvo\n");
        return 0;
      }
      const auto released = source.release();
      std::printf("solto: %s\n", released.accepted ? "aceito" : "recusado");
      return 0;
    }
    source.pump_until([] { return false; }, std::chrono::milliseconds(0));
    if (source.escaped() && !escape_said) {
      escape_said = true;
      std::printf("cancelado com Escape\n");
    }
    if (source.target() != last_target) {
      last_target = source.target();
      std::printf("alvo %lu\n", last_target);
    }
    if (source.lists_served() != served) {
      served = source.lists_served();
      std::printf("lista entregue\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)last_x;
  (void)last_y;
  std::fprintf(stderr, "xdnd_drag: o botão não foi solto\n");
  return 2;
}
