/*
 * Runs private Xvfb servers for tests and watches or drives them through separate X connections.
 * The constructor reserves a display number on disk, spawns the server there and keeps the number,
 * so restart can bring the server back under the same name until the destructor gives the number
 * up. The spawn counts as done only when the server reports its display through a pipe.
 * RawListener collects XInput2 raw events in a list that take and take_at_least empty, while
 * XClient queries and changes pointer, keyboard and window state, mostly with a sync so that the
 * effect is in place on return.
 */
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The request itself succeeds locally; the BadWindow error comes back later and reaches the error
// handler when the connection is next read.
void send_bad_window_request(Display* display) {
  // Ids with the top bits set are never given to a client.
  XDestroyWindow(display, 0x7FFFFFF0);
  XFlush(display);
}

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

namespace {

// Display numbers are reserved as the simulated computers' harness reserves them: a folder
// /tmp/tovra-displays/N, made whole under a temporary name and renamed into place (one process
// wins a number), whose file `owner` names a path that exists while the owner lives; here
// /proc/<pid>. A server that a test kills and starts again comes back on its own number, which no
// other test's server takes meanwhile.
constexpr const char* kReservations = "/tmp/tovra-displays";

std::string reservation_of(const std::string& number) { return std::string(kReservations) + "/" + number; }

// Gives an empty string when the file is missing or empty, which callers must tell apart from a
// dead owner.
std::string read_owner(const std::string& spot) {
  std::string owner;
  if (FILE* file = std::fopen((spot + "/owner").c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, file)) owner = line;
    std::fclose(file);
  }
  while (!owner.empty() && owner.back() == '\n') owner.pop_back();
  return owner;
}

// The owner file goes first because rmdir removes only an empty folder.
void remove_reservation(const std::string& path) {
  ::unlink((path + "/owner").c_str());
  ::rmdir(path.c_str());
}

std::string own_owner() { return "/proc/" + std::to_string(::getpid()); }

// Returns true only when this process holds the number. On the other ways out the temporary folder
// is removed again.
bool reserve(const std::string& number) {
  ::mkdir(kReservations, 0755);
  std::string fresh = std::string(kReservations) + "/.new.XXXXXX";
  if (!::mkdtemp(fresh.data())) return false;
  // The owner is written before the rename, so a reservation never appears under its number
  // without one.
  if (FILE* file = std::fopen((fresh + "/owner").c_str(), "w")) {
    std::fprintf(file, "%s\n", own_owner().c_str());
    std::fclose(file);
  }
  const std::string spot = reservation_of(number);
  // The first round may find a dead owner and clear the spot; the second then tries for the freed
  // number. A failure there means that another process was faster.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // rename(2) never replaces a reservation: a folder that holds a file is not replaced.
    if (::rename(fresh.c_str(), spot.c_str()) == 0) return read_owner(spot) == own_owner();
    const std::string owner = read_owner(spot);
    // An unreadable owner counts as alive, so a doubtful reservation is left alone.
    if (owner.empty() || ::access(owner.c_str(), F_OK) == 0) break;
    // A dead owner's reservation: moved aside first, so that only one process takes it over.
    const std::string old = spot + ".old." + std::to_string(::getpid());
    if (::rename(spot.c_str(), old.c_str()) != 0) break;
    remove_reservation(old);
  }
  remove_reservation(fresh);
  return false;
}

// Checks the owner first, so a number that has passed to another process isn't taken from it.
void release(const std::string& number) {
  const std::string spot = reservation_of(number);
  if (read_owner(spot) == own_owner()) remove_reservation(spot);
}

}  // namespace

Xvfb::Xvfb() {
  if (!have_program("Xvfb")) return;
  // Numbers of their own, above the simulated computers' (20 to 99), from a start that depends on
  // the process id so that tests started together rarely try the same numbers first.
  const int base = 100 + static_cast<int>(::getpid() % 800);
  for (int i = 0; i < 64; ++i) {
    const std::string number = std::to_string(base + i);
    if (!reserve(number)) continue;
    // number_ is set only after a successful start; an empty one tells restart and the destructor
    // that there is no reservation.
    if (spawn(number)) {
      number_ = number;
      return;
    }
    release(number);
  }
}

// Leaves number_ and name_ as they are, so the reservation outlives the server. Resetting pid_
// makes a second call harmless and keeps the destructor from signalling a reaped process.
void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool Xvfb::restart() {
  if (number_.empty()) return false;
  kill();
  // spawn judges success by name_ being filled, so an old name would make a failed start look like
  // a good one.
  name_.clear();
  // The number is still this process's reservation; the killed server's socket file is left
  // behind, and the new server replaces it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (spawn(number_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Starts the server on `number` and waits up to 20 seconds for it to answer. On success pid_ and
// name_ are set; on failure the child is reaped and pid_ is -1 again, or unchanged when nothing
// was started.
bool Xvfb::spawn(const std::string& number) {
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
  // The display goes right after the program name. The vector holds bare pointers, so `display`
  // must live until the spawn.
  argv.insert(argv.begin() + 1, display.c_str());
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
    // Waiting in slices of 200 ms brings the loop back to its deadline even when the server stays
    // silent.
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char c = 0;
    // The parent has closed its write end, so the end of the stream means that the server has
    // exited.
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

// SIGTERM, unlike the SIGKILL in kill(), lets the server remove its socket and lock files. The
// number is released only after the wait, so nobody else can take it while the server still runs.
Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!number_.empty()) release(number_);
}

// The command goes through the shell, so callers quote what it would expand. True means exit
// status 0; the output is discarded.
bool Xvfb::run(const std::string& command) const {
  const std::string line = "DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Splits the 3840 pixel screen into two halves of 1920, the second starting at x = 1920. The
// quotes keep the shell from expanding the asterisk, which marks the primary monitor.
bool Xvfb::two_monitors() const {
  return run("xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen") &&
         run("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 none");
}

RawListener::RawListener(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  display_ = display;
  if (!display) return;
  int event_base = 0, error_base = 0;
  // The opcode is kept because read_pending recognises XInput events by it.
  XQueryExtension(display, "XInputExtension", &opcode_, &event_base, &error_base);
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type :
       {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
    XISetMask(mask, type);
  }
  XIEventMask event_mask{XIAllMasterDevices, sizeof mask, mask};
  // Raw events are delivered to root windows only. The sync below puts the selection in force
  // before the constructor returns, so input made right afterwards is seen.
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
    // Extension events share the type GenericEvent, so the opcode is compared too before the data
    // is read as an XIRawEvent.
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
    // The values are packed: only axes set in the mask have one, so the pointer advances only for
    // those. With just axis 1 set, the first value is dy and dx stays 0.
    for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
      if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
      if (axis == 0) seen.dx = *value;
      if (axis == 1) seen.dy = *value;
      ++value;
    }
    seen_.push_back(seen);
    // Event data fetched with XGetEventData belongs to the caller and must be freed for each
    // event.
    XFreeEventData(display, cookie);
  }
}

std::vector<RawSeen> RawListener::take() {
  read_pending();
  return std::exchange(seen_, {});
}

// Waits up to five seconds, then returns what there is: the result may be shorter than `count`, or
// longer when more events came in together.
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

// Tries the grab and gives it up at once, so the answer holds only for that moment. It fails while
// another client holds the pointer.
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

// Unlike can_grab_keyboard, keeps the grab, which lasts until let_go or until the connection
// closes.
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

// Looks only at direct children of the root and unmaps the first whose name matches exactly; false
// when there is none.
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
  // Xlib allocated the list, and it may be null when the root has no children.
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
    // The server sends one bit per keycode, lowest bit first: code 38 is bit 6 of byte 4.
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
    // The button masks are consecutive bits from Button1Mask (1 << 8), so button 3 is tested with
    // 1 << 10.
    if (mask & (Button1Mask << (button - 1))) down.push_back(button);
  }
  return down;
}

void XClient::warp(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  // With no source window the move is unconditional, and the root as destination makes x and y
  // absolute.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
}

}  // namespace tovra::test
