// The probe of bench/input_forward.sh: while display A controls display B through the program, the
// delay from an XTest pointer move on A to the pointer motion B's server reports (XI_Motion on
// B's root, matched by position, since the forwarder merges runs of moves), beside the reference
// from the same moves: the XI_RawMotion A's own server reports. Moves of 1 px to the right, paced
// 1 ms apart; also counts the motions B sees per second, which are the Input moves the forwarder
// sent after merging. One thread.
//   input_forward_probe DISPLAY_A DISPLAY_B [MOVES]
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;

struct Listener {
  Display* display = nullptr;
  int opcode = 0;
};

bool listen(Listener& l, const char* name, int event_type) {
  l.display = XOpenDisplay(name);
  if (l.display == nullptr) return false;
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(l.display, "XInputExtension", &l.opcode, &event_base, &error_base)) {
    return false;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(l.display, &major, &minor) != Success) return false;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, event_type);
  XIEventMask event_mask{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(l.display, DefaultRootWindow(l.display), &event_mask, 1);
  XSync(l.display, False);
  return true;
}

struct Motion {
  Clock::time_point at;
  double x;
};

// Takes every queued event; raw motions of A go to `raw`, motions of B to `moved`.
void drain(Listener& l, int event_type, std::vector<Clock::time_point>& raw,
           std::vector<Motion>& moved) {
  while (XPending(l.display) > 0) {
    XEvent event;
    XNextEvent(l.display, &event);
    const auto now = Clock::now();
    if (event.xcookie.type != GenericEvent || event.xcookie.extension != l.opcode) continue;
    if (!XGetEventData(l.display, &event.xcookie)) continue;
    if (event.xcookie.evtype == event_type) {
      if (event_type == XI_RawMotion) {
        raw.push_back(now);
      } else {
        moved.push_back({now, static_cast<XIDeviceEvent*>(event.xcookie.data)->root_x});
      }
    }
    XFreeEventData(l.display, &event.xcookie);
  }
}

struct Figures {
  double median_us = 0, p99_us = 0;
};

Figures figures(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: %s DISPLAY_A DISPLAY_B [MOVES]\n", argv[0]);
    return 2;
  }
  const int moves = argc > 3 ? std::atoi(argv[3]) : 1000;
  Display* sender = XOpenDisplay(argv[1]);
  Listener a, b;
  if (sender == nullptr || !listen(a, argv[1], XI_RawMotion) || !listen(b, argv[2], XI_Motion)) {
    std::fprintf(stderr, "input_forward_probe: displays indisponíveis\n");
    return 1;
  }
  Window root_return, child;
  int bx = 0, by = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(b.display, DefaultRootWindow(b.display), &root_return, &child, &bx, &by, &wx, &wy,
                &mask);

  std::vector<Clock::time_point> sent, raw;
  std::vector<Motion> moved;
  sent.reserve(moves);
  pollfd fds[2] = {{ConnectionNumber(a.display), POLLIN, 0},
                   {ConnectionNumber(b.display), POLLIN, 0}};
  const auto pump_until = [&](Clock::time_point until) {
    for (;;) {
      drain(a, XI_RawMotion, raw, moved);
      drain(b, XI_Motion, raw, moved);
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      poll(fds, 2, ms > 0 && left > std::chrono::microseconds(200) ? ms - 1 : 0);
      if (left <= std::chrono::microseconds(200)) std::this_thread::sleep_until(until);
    }
  };

  const auto start = Clock::now();
  for (int i = 0; i < moves; ++i) {
    const auto at = start + std::chrono::milliseconds(i);
    pump_until(at);
    sent.push_back(Clock::now());
    XTestFakeRelativeMotionEvent(sender, 1, 0, CurrentTime);
    XFlush(sender);
  }
  const auto sent_span = Clock::now() - start;
  pump_until(Clock::now() + std::chrono::milliseconds(500));

  // The reference: A's raw motions, one per XTest move, in order.
  std::vector<double> local_us;
  for (size_t i = 0; i < std::min(sent.size(), raw.size()); ++i) {
    local_us.push_back(std::chrono::duration<double, std::micro>(raw[i] - sent[i]).count());
  }
  // B: move i is there once B's pointer has gone (i + 1) steps right of where it started, a step
  // being B's whole travel over the count of moves (1 px unless the two screens' scales differ).
  std::vector<double> remote_us;
  size_t lost = 0;
  double step = 1.0;
  if (!moved.empty()) step = (moved.back().x - bx) / moves;
  size_t k = 0;
  for (int i = 0; i < moves && step > 0; ++i) {
    const double want = bx + step * (i + 1) - step / 2;
    while (k < moved.size() && moved[k].x < want) ++k;
    if (k == moved.size()) {
      lost += static_cast<size_t>(moves - i);
      break;
    }
    remote_us.push_back(std::chrono::duration<double, std::micro>(moved[k].at - sent[i]).count());
  }
  const Figures local = figures(local_us), remote = figures(remote_us);
  const double seconds = std::chrono::duration<double>(sent_span).count();
  std::printf("moves sent: %d in %.3f s (%.0f Hz); B travelled %.0f px (step %.2f)\n", moves,
              seconds, moves / seconds, moved.empty() ? 0.0 : moved.back().x - bx, step);
  std::printf(
      "reference XTest move on A -> XI_RawMotion on A (%zu seen): median %.1f us, "
      "p99 %.1f us\n",
      local_us.size(), local.median_us, local.p99_us);
  std::printf(
      "XTest move on A -> XI_Motion on B (%zu matched, %zu not seen): median %.1f us, "
      "p99 %.1f us\n",
      remote_us.size(), lost, remote.median_us, remote.p99_us);
  if (local.median_us > 0) {
    std::printf("ratio B/reference: median %.1f, p99 %.1f\n", remote.median_us / local.median_us,
                remote.p99_us / std::max(local.p99_us, 1e-9));
  }
  std::printf(
      "motions on B (Input moves after merging): %zu = %.0f per second of a %.0f Hz mouse\n",
      moved.size(), static_cast<double>(moved.size()) / seconds, moves / seconds);
  XCloseDisplay(sender);
  XCloseDisplay(a.display);
  XCloseDisplay(b.display);
  return remote_us.empty() ? 1 : 0;
}
