// The probe of bench/desk_glass.sh: paints a numbered picture 60 times a second on display A (the
// desk's host) and watches display B (the viewer, whose desk window shows A's monitor pixel for
// pixel) for each number, giving the glass-to-glass delay of every picture and how many pictures
// a second reach B. Beside it, the same watch on display A itself: the floor of this way of
// measuring (the painting and reading alone).
//
// The number is drawn as a strip of 32 squares at the left edge, below the island the desk window
// draws at its top: 16 bits and their complements (a picture counts only when every bit agrees
// with its complement, so a half-decoded or blurred strip is never read as a number). Under it, a
// block of fine detail moves 480 pixels a second (8 each picture at 60), jumping back to the left
// when it reaches the right, so the encoder has a desktop-like change to code.
// RATE, 60 unless given, is how many pictures a second are painted. A 60 Hz source on a host that
// captures on its own 60 Hz clock loses a picture whenever jitter puts two paintings into one
// capture period, more or less often by the two clocks' phase; painted at 120 the host finds a new
// picture at every capture, so the count is what the desk itself carries (the block still moves
// 480 pixels a second).
//   desk_glass_probe DISPLAY_A DISPLAY_B WIDTH HEIGHT SECONDS [RATE]
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>
// clang-format on

namespace {

constexpr int kSquare = 40;
constexpr int kBits = 16;
constexpr int kStripWidth = kSquare * kBits * 2;
constexpr int kStripY = 120;
constexpr int kTileWidth = 640;
constexpr int kTileHeight = 360;
constexpr uint32_t kUnseen = 0;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

XImage* make_image(Display* display, int width, int height) {
  const int screen = DefaultScreen(display);
  auto* data = static_cast<char*>(std::calloc(size_t(width) * height, 4));
  return XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                      ZPixmap, 0, data, width, height, 32, width * 4);
}

void draw_number(XImage* strip, uint32_t number) {
  for (int bit = 0; bit < kBits * 2; ++bit) {
    const bool one =
        bit < kBits ? ((number >> bit) & 1) != 0 : ((number >> (bit - kBits)) & 1) == 0;
    const unsigned long colour = one ? 0xFFFFFF : 0x000000;
    for (int y = 0; y < kSquare; ++y) {
      for (int x = 0; x < kSquare; ++x) XPutPixel(strip, bit * kSquare + x, y, colour);
    }
  }
}

// The number the strip shows, or kUnseen when it shows none.
uint32_t read_number(XImage* strip) {
  uint32_t number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    auto lit = [&](int square) {
      const unsigned long pixel = XGetPixel(strip, square * kSquare + kSquare / 2, kSquare / 2);
      const unsigned sum = ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
      return sum > 3 * 128;
    };
    const bool one = lit(bit);
    if (one == lit(bit + kBits)) return kUnseen;
    if (one) number |= 1u << bit;
  }
  return number;
}

struct Painted {
  std::vector<int64_t> at;  // by number; 0 before it was painted
};

void paint(const char* name, int width, int height, int seconds, int rate, Painted& painted) {
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    std::fprintf(stderr, "sem tela %s\n", name);
    std::exit(1);
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0xD8D8D8;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, unsigned(width),
                                unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  // Each picture is drawn off screen and shown with one copy, which the server carries out whole:
  // the host never captures a picture half drawn (as a compositor would present it).
  const Pixmap back = XCreatePixmap(display, window, unsigned(width), unsigned(height),
                                    unsigned(DefaultDepth(display, DefaultScreen(display))));
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, 0xD8D8D8);
  XFillRectangle(display, back, gc, 0, 0, unsigned(width), unsigned(height));
  XImage* strip = make_image(display, kStripWidth, kSquare);
  XImage* tile = make_image(display, kTileWidth, kTileHeight);
  std::mt19937 random(7);
  for (int y = 0; y < kTileHeight; ++y) {
    for (int x = 0; x < kTileWidth; ++x) {
      XPutPixel(tile, x, y, (random() % 5 == 0) ? 0x202020 : 0xF8F8F8);
    }
  }
  XSync(display, False);

  const int frames = seconds * rate;
  const int64_t period_ns = 1'000'000'000 / rate;
  const int step = std::max(1, 480 / rate);
  painted.at.assign(size_t(frames) + 2, 0);
  int tile_x = 0;
  const int tile_y = std::max(kStripY + kSquare * 2, height / 3);
  const int travel = std::max(1, width - kTileWidth);
  int64_t next = now_ns();
  for (int number = 1; number <= frames; ++number) {
    next += period_ns;
    const timespec wake{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    XFillRectangle(display, back, gc, tile_x, tile_y, kTileWidth, kTileHeight);
    tile_x = (tile_x + step) % travel;
    XPutImage(display, back, gc, tile, 0, 0, tile_x, tile_y, kTileWidth, kTileHeight);
    draw_number(strip, uint32_t(number));
    XPutImage(display, back, gc, strip, 0, 0, 0, kStripY, kStripWidth, kSquare);
    XCopyArea(display, back, window, gc, 0, kStripY, unsigned(width),
              unsigned(tile_y + kTileHeight - kStripY), 0, kStripY);
    XSync(display, False);
    painted.at[size_t(number)] = now_ns();
  }
  XDestroyImage(strip);
  XDestroyImage(tile);
  XFreeGC(display, gc);
  XFreePixmap(display, back);
  XCloseDisplay(display);
}

struct Seen {
  std::vector<int64_t> at;     // by number, the first time it was read
  std::vector<int64_t> order;  // the times a new number appeared, in order
};

// Reads the strip of display `name` every 2 ms: the measure's resolution, at a cost that leaves the
// cores to the programs measured even when pinned to two.
void watch(const char* name, size_t numbers, Seen& seen, const std::atomic<bool>& done) {
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    std::fprintf(stderr, "sem tela %s\n", name);
    std::exit(1);
  }
  seen.at.assign(numbers, 0);
  uint32_t last = kUnseen;
  const timespec pause{0, 2'000'000};
  while (!done.load()) {
    XImage* strip = XGetImage(display, DefaultRootWindow(display), 0, kStripY, kStripWidth, kSquare,
                              AllPlanes, ZPixmap);
    const int64_t at = now_ns();
    if (strip != nullptr) {
      const uint32_t number = read_number(strip);
      XDestroyImage(strip);
      if (number != kUnseen && number != last && number < numbers && seen.at[number] == 0) {
        seen.at[number] = at;
        seen.order.push_back(at);
        last = number;
      }
    }
    nanosleep(&pause, nullptr);
  }
  XCloseDisplay(display);
}

struct Figures {
  size_t pictures = 0;
  double per_second = 0;
  double median_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
  double longest_gap_ms = 0;
  double gap_after_3s_ms = 0;  // the longest time without a new picture from 3 s on, to the end
};

// Leaves out the first second (the stream's first key frame and the window's first pictures).
Figures figures(const Painted& painted, const Seen& seen, int rate) {
  Figures out;
  std::vector<double> delays;
  const size_t first = size_t(rate);
  int64_t first_at = 0, last_at = 0;
  for (size_t n = first; n < seen.at.size() && n < painted.at.size(); ++n) {
    if (seen.at[n] == 0 || painted.at[n] == 0) continue;
    delays.push_back(double(seen.at[n] - painted.at[n]) / 1e6);
    if (first_at == 0) first_at = seen.at[n];
    last_at = std::max(last_at, seen.at[n]);
  }
  out.pictures = delays.size();
  if (delays.empty()) return out;
  if (last_at > first_at)
    out.per_second = double(delays.size() - 1) * 1e9 / double(last_at - first_at);
  std::sort(delays.begin(), delays.end());
  out.median_ms = delays[delays.size() / 2];
  out.p95_ms = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
  out.max_ms = delays.back();
  for (size_t i = 1; i < seen.order.size(); ++i) {
    if (seen.order[i - 1] < first_at) continue;
    out.longest_gap_ms =
        std::max(out.longest_gap_ms, double(seen.order[i] - seen.order[i - 1]) / 1e6);
  }
  // From 3 s after the first painting to the last: a desk that freezes for good counts whole.
  int64_t last_painted = 0;
  for (int64_t at : painted.at) last_painted = std::max(last_painted, at);
  if (painted.at.size() > 1 && painted.at[1] != 0) {
    int64_t previous = painted.at[1] + 3'000'000'000;
    for (int64_t at : seen.order) {
      if (at <= previous) continue;
      out.gap_after_3s_ms = std::max(out.gap_after_3s_ms, double(at - previous) / 1e6);
      previous = at;
    }
    if (last_painted > previous)
      out.gap_after_3s_ms = std::max(out.gap_after_3s_ms, double(last_painted - previous) / 1e6);
  }
  return out;
}

void print(const char* what, const Figures& f, int painted) {
  std::printf(
      "%s: %zu de %d imagens vistas, %.1f imagens/s, atraso mediano %.1f ms, p95 %.1f ms, maior "
      "%.1f ms, maior intervalo sem imagem nova %.0f ms (%.0f ms depois dos 3 primeiros s)\n",
      what, f.pictures, painted, f.per_second, f.median_ms, f.p95_ms, f.max_ms, f.longest_gap_ms,
      f.gap_after_3s_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "uso: desk_glass_probe TELA_A TELA_B LARGURA ALTURA SEGUNDOS [RITMO]\n");
    return 2;
  }
  XInitThreads();
  const int width = std::atoi(argv[3]);
  const int height = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  const int rate = argc == 7 ? std::atoi(argv[6]) : 60;
  if (rate < 10 || rate > 240) {
    std::fprintf(stderr, "ritmo de 10 a 240 imagens por segundo\n");
    return 2;
  }
  if (width < kStripWidth || height < kTileHeight || seconds < 3) {
    std::fprintf(stderr, "tamanho ou duração pequenos demais\n");
    return 2;
  }
  Painted painted;
  Seen remote, local;
  std::atomic<bool> done{false};
  const size_t numbers = size_t(seconds) * size_t(rate) + 2;
  std::thread painter([&] { paint(argv[1], width, height, seconds, rate, painted); });
  std::thread far([&] { watch(argv[2], numbers, remote, done); });
  std::thread near([&] { watch(argv[1], numbers, local, done); });
  painter.join();
  // The last pictures still on their way.
  const timespec tail{0, 300'000'000};
  nanosleep(&tail, nullptr);
  done.store(true);
  far.join();
  near.join();
  const int total = seconds * rate;
  print("mesa (tela B)", figures(painted, remote, rate), total);
  print("referência (a própria tela A)", figures(painted, local, rate), total);
  return 0;
}
