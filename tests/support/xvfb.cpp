#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tovra::test {

void send_bad_window_request(Display* display) {
  // Ids with the top bits set are never given to a client.
  XDestroyWindow(display, 0x7FFFFFF0);
  XFlush(display);
}

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

Xvfb::Xvfb() {
  if (!have_program("Xvfb")) return;
  // Display numbers of their own, well above those that servers started with -displayfd alone
  // (the simulated computers') take from 0 up: such a server binds a free number's sockets before
  // it looks at the lock, so it could take the number of a server that a test killed to restart.
  const int base = 100 + static_cast<int>(::getpid() % 800);
  for (int i = 0; i < 64; ++i) {
    if (spawn(std::to_string(base + i), false)) return;
  }
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  // First the lock is made to name a process that lives on (this one), so that a server another
  // test starts meanwhile picks another number; restart takes the number back. It is replaced by a
  // rename while the old server still runs: a server that finds the lock empty or naming a dead
  // process takes the number.
  const std::string lock = "/tmp/.X" + name_.substr(1) + "-lock";
  const std::string fresh = lock + ".test";
  if (FILE* file = std::fopen(fresh.c_str(), "w")) {
    std::fprintf(file, "%10d\n", static_cast<int>(::getpid()));
    std::fclose(file);
    std::rename(fresh.c_str(), lock.c_str());
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  killed_ = true;
}

bool Xvfb::restart() {
  if (name_.empty()) return false;
  kill();
  const std::string number = name_.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  name_.clear();
  // The new server leaves the lock alone (-nolock): it stays this process's until the end, so the
  // number is never free for a moment. A server that another test starts may still bind the free
  // sockets for a moment before it finds the lock taken: then the next try gets them.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (spawn(number, true)) return name_ == ":" + number;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Xvfb::spawn(const std::string& number, bool keep_lock) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The child gets the write end as fd 9: a dup without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 9);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string display = ":" + number;
  std::vector<const char*> argv = {"Xvfb",         "-displayfd", "9",   "-screen", "0",
                                   "3840x1080x24", "-nolisten",  "tcp", "-noreset"};
  argv.insert(argv.begin() + 1, display.c_str());
  if (keep_lock) argv.push_back("-nolock");
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return false;
  }
  pid_ = pid;
  // The server writes its display number and a newline once it accepts connections.
  std::string written;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      name_ = ":" + written;
      break;
    }
    written += c;
  }
  ::close(fds[0]);
  if (name_.empty()) {
    // It ended (the number was taken) or never answered.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return !name_.empty();
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // After a kill the number's lock is this process's.
  if (killed_ && !name_.empty()) ::unlink(("/tmp/.X" + name_.substr(1) + "-lock").c_str());
}

bool Xvfb::run(const std::string& command) const {
  const std::string line = "DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

bool Xvfb::two_monitors() const {
  return run("xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen") &&
         run("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none");
}

RawListener::RawListener(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  display_ = display;
  if (!display) return;
  int event_base = 0, error_base = 0;
  XQueryExtension(display, "XInputExtension", &opcode_, &event_base, &error_base);
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type :
       {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
    XISetMask(mask, type);
  }
  XIEventMask event_mask{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(display, DefaultRootWindow(display), &event_mask, 1);
  XSync(display, False);
}

RawListener::~RawListener() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void RawListener::read_pending() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
    if (!XGetEventData(display, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    Raw type = Raw::other;
    switch (raw->evtype) {
      case XI_RawMotion:
        type = Raw::motion;
        break;
      case XI_RawButtonPress:
        type = Raw::button_press;
        break;
      case XI_RawButtonRelease:
        type = Raw::button_release;
        break;
      case XI_RawKeyPress:
        type = Raw::key_press;
        break;
      case XI_RawKeyRelease:
        type = Raw::key_release;
        break;
    }
    RawSeen seen{type, raw->detail, 0, 0};
    const double* value = raw->valuators.values;
    for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
      if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
      if (axis == 0) seen.dx = *value;
      if (axis == 1) seen.dy = *value;
      ++value;
    }
    seen_.push_back(seen);
    XFreeEventData(display, cookie);
  }
}

std::vector<RawSeen> RawListener::take() {
  read_pending();
  return std::exchange(seen_, {});
}

std::vector<RawSeen> RawListener::take_at_least(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  read_pending();
  while (seen_.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    read_pending();
  }
  return std::exchange(seen_, {});
}

XClient::XClient(const std::string& display_name) { display_ = XOpenDisplay(display_name.c_str()); }

XClient::~XClient() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::pair<int, int> XClient::pointer() {
  auto* display = static_cast<Display*>(display_);
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

bool XClient::can_grab_pointer() {
  auto* display = static_cast<Display*>(display_);
  const int status = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(display, CurrentTime);
  XSync(display, False);
  return status == GrabSuccess;
}

bool XClient::can_grab_keyboard() {
  auto* display = static_cast<Display*>(display_);
  const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  return status == GrabSuccess;
}

bool XClient::hold_keyboard() {
  auto* display = static_cast<Display*>(display_);
  const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  XSync(display, False);
  return status == GrabSuccess;
}

void XClient::let_go() {
  auto* display = static_cast<Display*>(display_);
  XUngrabKeyboard(display, CurrentTime);
  XUngrabPointer(display, CurrentTime);
  XSync(display, False);
}

bool XClient::unmap_window_named(const std::string& name) {
  auto* display = static_cast<Display*>(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return false;
  }
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* window_name = nullptr;
    if (XFetchName(display, children[i], &window_name) && window_name) {
      found = name == window_name;
      if (found) XUnmapWindow(display, children[i]);
      XFree(window_name);
    }
  }
  if (children) XFree(children);
  XSync(display, False);
  return found;
}

std::vector<int> XClient::keys_down() {
  auto* display = static_cast<Display*>(display_);
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::vector<int> down;
  for (int code = 0; code < 256; ++code) {
    if ((keys[code / 8] >> (code % 8)) & 1) down.push_back(code);
  }
  return down;
}

std::vector<int> XClient::buttons_down() {
  auto* display = static_cast<Display*>(display_);
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  std::vector<int> down;
  for (int button = 1; button <= 5; ++button) {
    if (mask & (Button1Mask << (button - 1))) down.push_back(button);
  }
  return down;
}

void XClient::warp(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
}

}  // namespace tovra::test
