// The delay from an XTest pointer move (our inject sink) to the XI_RawMotion that another
// connection sees, on a virtual X server of the run's own: median and 99th percentile over 1000
// moves paced 1 ms apart, beside a reference measured in the same run on the same server: the
// round trip of an empty request (XNoOp + XSync). Prints both and the ratios.
//
// Our header first: Xlib defines Status as a macro.
#include "input/x11_inject.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
// clang-format on

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMoves = 1000;

struct Server {
  pid_t pid = -1;
  std::string name;
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_server(Server& server) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb",         "-displayfd", "9",   "-screen",  "0",
                        "3840x1080x24", "-nolisten",  "tcp", "-noreset", nullptr};
  const int spawned =
      posix_spawnp(&server.pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    server.pid = -1;
    close(fds[0]);
    return false;
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return false;
  server.name = ":" + number;
  return true;
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

// Watches raw motion on its own connection and stamps each arrival.
class Watcher {
 public:
  explicit Watcher(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    int event_base = 0, error_base = 0;
    XQueryExtension(display_, "XInputExtension", &opcode_, &event_base, &error_base);
    int major = 2, minor = 2;
    XIQueryVersion(display_, &major, &minor);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XIEventMask event_mask{XIAllMasterDevices, sizeof mask, mask};
    XISelectEvents(display_, DefaultRootWindow(display_), &event_mask, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    stopping_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  // Waits (at most 100 ms) for arrival number `count` and gives its time.
  std::optional<Clock::time_point> arrival(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(100),
                      [&] { return arrivals_.size() >= count; });
    if (arrivals_.size() < count) return std::nullopt;
    return arrivals_[count - 1];
  }

 private:
  void run() {
    const int fd = ConnectionNumber(display_);
    while (!stopping_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const auto now = Clock::now();
        if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode_ &&
            event.xcookie.evtype == XI_RawMotion) {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(now);
          arrived_.notify_all();
        }
      }
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, 20);
    }
  }

  Display* display_;
  int opcode_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace

int main() {
  Server server;
  if (!start_server(server)) {
    std::printf("x11_motion_bench: Xvfb indisponível\n");
    return 0;
  }
  auto sink = tovra::X11InjectSink::create({.display_name = server.name});
  if (!sink) {
    std::printf("x11_motion_bench: %s\n", sink.error().chain().c_str());
    return 1;
  }
  Display* reference = XOpenDisplay(server.name.c_str());
  Watcher watcher(server.name);

  std::vector<double> delays, round_trips;
  size_t lost = 0, seen = 0;
  for (int i = 0; i < kMoves; ++i) {
    const auto start = Clock::now();
    const int32_t x = 100 + (i % 2);
    (*sink)->move_pointer(tovra::PointerPosition{{x, 100}, {0, 0}});
    if (auto at = watcher.arrival(seen + 1)) {
      ++seen;
      delays.push_back(std::chrono::duration<double, std::micro>(*at - start).count());
    } else {
      ++lost;
    }
    // The reference, interleaved so both see the same load.
    const auto ping = Clock::now();
    XNoOp(reference);
    XSync(reference, False);
    round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - ping).count());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1));
  }
  XCloseDisplay(reference);

  const Figures move = figures(delays);
  const Figures trip = figures(round_trips);
  std::printf(
      "XTest move -> XI_RawMotion (%zu of %d seen, %zu lost): median %.1f us, p99 %.1f us\n",
      delays.size(), kMoves, lost, move.median_us, move.p99_us);
  std::printf("reference XNoOp+XSync round trip: median %.1f us, p99 %.1f us\n", trip.median_us,
              trip.p99_us);
  std::printf("ratio move / round trip: median %.2f, p99 %.2f\n", move.median_us / trip.median_us,
              move.p99_us / trip.p99_us);
  return 0;
}
