#include "input/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "state/log.h"

namespace tovra {
namespace {

std::atomic<uint64_t> error_count{0};
std::atomic<uint64_t> lost_count{0};

// The latest error of each open connection, for XErrorTrap. Few connections live at once.
struct ErrorTable {
  std::mutex mutex;
  std::vector<std::pair<Display*, XErrorRecord>> last;
  std::vector<Display*> lost;  // open connections whose server went away
};

ErrorTable& error_table() {
  static ErrorTable table;
  return table;
}

// Records the error and returns: the default handler would print it and end the process, and an
// error here (a window gone, a show without a hide) is never a reason to stop.
int record_x_error(Display* display, XErrorEvent* event) {
  error_count.fetch_add(1, std::memory_order_relaxed);
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  const XErrorRecord record{event->error_code, event->request_code, event->minor_code,
                            event->serial};
  for (auto& [owner, last] : table.last) {
    if (owner == display) {
      last = record;
      return 0;
    }
  }
  table.last.emplace_back(display, record);
  return 0;
}

// The connection broke (the server ended or was killed): it is marked lost. Xlib calls this
// handler first and then the connection's exit handler; both return, so the process goes on and
// Xlib leaves the connection inert. Called again by later requests on the same connection.
void mark_lost(Display* display) {
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  if (std::find(table.lost.begin(), table.lost.end(), display) != table.lost.end()) return;
  table.lost.push_back(display);
  lost_count.fetch_add(1, std::memory_order_relaxed);
}

// A connection that a thread of its own is opening. Xlib gives a connection the exit handler of
// ours only once XOpenDisplay has returned it; until then a server that goes away under one of
// XOpenDisplay's own requests would have Xlib end the process.
struct Opening {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  Display* display = nullptr;
};

thread_local Opening* opening_here = nullptr;

int on_io_error(Display* display) {
  if (Opening* opening = opening_here) {
    // Returning would let Xlib end the process. The opening thread gives up instead: the caller
    // hears that the display cannot be opened, and this thread, which holds nothing but the dead
    // connection's own lock, stays here until the process ends. Nothing uses the connection's
    // descriptor again, so it is closed now rather than kept with the thread.
    if (display != nullptr && ConnectionNumber(display) >= 0) ::close(ConnectionNumber(display));
    {
      std::lock_guard lock(opening->mutex);
      opening->finished = true;
      opening->abandoned = true;
    }
    opening->done.notify_all();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  mark_lost(display);
  return 0;
}

void on_io_error_exit(Display* display, void*) {
  mark_lost(display);
  // Xlib enters this handler holding the display's user lock for the failing thread and keeps it
  // when the handler returns; released here, so that another thread can still close the
  // connection. Each entry takes it once, so each release balances one.
  XUnlockDisplay(display);
}

void set_up_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_xlib_threads();
    // After any toolkit's display: its own handler would end the process on an error it did
    // not expect.
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

void forget_errors_of(Display* display) {
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.last, [&](const auto& entry) { return entry.first == display; });
  std::erase(table.lost, display);
}

// Xlib's extension libraries keep, per extension, a list of the connections that used it, and
// every extension's first use on a connection also enters it in the generic-event extension's
// list. A connection's first use of an extension, and its closing, change those lists in ways that
// are not safe against the same on another thread (two threads reaching their first use at once,
// or one closing, end the process in the list walk). So a connection is opened, has every
// extension this program uses entered at once, and is closed under this lock, and afterwards its
// extension calls only read the lists.
std::mutex& setup_mutex() {
  static std::mutex mutex;
  return mutex;
}

void enter_extensions(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  XExtensionVersion* input = XGetExtensionVersion(display, "XInputExtension");
  if (input != nullptr && input != reinterpret_cast<XExtensionVersion*>(NoSuchExtension)) {
    XFree(input);
  }
  (void)XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  (void)XRRQueryExtension(display, &event_base, &error_base);
  (void)XFixesQueryExtension(display, &event_base, &error_base);
  (void)XScreenSaverQueryExtension(display, &event_base, &error_base);
  (void)XDamageQueryExtension(display, &event_base, &error_base);
  (void)XShmQueryExtension(display);
}

// XOpenDisplay and the first use of every extension, with the connection's exit handler set
// before it is used; none when the display cannot be opened.
Display* open_and_enter(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display) {
    // The extensions' first requests belong to the opening too: one of them that fails half-way
    // leaves that extension's table damaged (its entry freed but still listed), and with the
    // server gone before it returns, the opening thread stays in the handler above instead.
    enter_extensions(display);
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  }
  return display;
}

// The openings that a server cut short, each of which left its thread parked for good: how many,
// how many in a row since one last succeeded, and when the next may start. Guarded by the set-up
// lock.
struct CutOpenings {
  CutOpeningLimits limits;
  int parked = 0;
  int in_a_row = 0;
  std::chrono::steady_clock::time_point next_try{};
};

CutOpenings& cut_openings() {
  static CutOpenings cut;
  return cut;
}

// The pause after the `in_a_row`-th opening in a row that was cut short.
std::chrono::milliseconds pause_after(const CutOpeningLimits& limits, int in_a_row) {
  auto pause = limits.first_pause;
  for (int i = 1; i < in_a_row && pause < limits.longest_pause; ++i) pause *= 2;
  return std::min(pause, limits.longest_pause);
}

// `open_and_enter` on a thread of its own (see `Opening`); `cut` tells whether the server cut the
// opening short. Called under the set-up lock.
Display* open_display(const std::string& name, bool& cut) {
  cut = false;
  auto opening = std::make_shared<Opening>();
  std::thread opener;
  try {
    opener = std::thread([opening, name] {
      opening_here = opening.get();
      Display* display = open_and_enter(name);
      opening_here = nullptr;
      {
        std::lock_guard lock(opening->mutex);
        opening->display = display;
        opening->finished = true;
      }
      opening->done.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: opened here, as any Xlib client does.
    return open_and_enter(name);
  }
  bool abandoned = false;
  Display* display = nullptr;
  {
    std::unique_lock lock(opening->mutex);
    opening->done.wait(lock, [&] { return opening->finished; });
    abandoned = opening->abandoned;
    display = opening->display;
  }
  if (abandoned) {
    opener.detach();
    cut = true;
    return nullptr;
  }
  opener.join();
  return display;
}

}  // namespace

void init_xlib_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

Result<XConnection> XConnection::open(const std::string& name) {
  set_up_xlib();
  std::lock_guard lock(setup_mutex());
  CutOpenings& cut = cut_openings();
  Display* display = nullptr;
  // Each opening that the server cuts short keeps a thread for good: after one, none starts for
  // a while that doubles with every one in a row, and past the most none starts again.
  const auto now = std::chrono::steady_clock::now();
  if (cut.parked < cut.limits.most && now >= cut.next_try) {
    bool cut_short = false;
    display = open_display(name, cut_short);
    if (cut_short) {
      ++cut.parked;
      ++cut.in_a_row;
      cut.next_try = std::chrono::steady_clock::now() + pause_after(cut.limits, cut.in_a_row);
      if (cut.parked == cut.limits.most) {
        status_line(fmt::format(
            "o servidor X fechou {} aberturas do display no meio: o display não será mais aberto "
            "até o Vantiro ser reiniciado",
            cut.parked));
      }
    } else if (display) {
      cut.in_a_row = 0;
    }
  }
  if (!display) {
    const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
    return fail(fmt::format("não consegui abrir o display X \"{}\"", shown ? shown : ""));
  }
  return XConnection(display);
}

void set_cut_opening_limits(const CutOpeningLimits& limits) {
  std::lock_guard lock(setup_mutex());
  cut_openings().limits = limits;
  cut_openings().next_try = {};
}

int x_openings_cut() {
  std::lock_guard lock(setup_mutex());
  return cut_openings().parked;
}

XConnection::XConnection(XConnection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)) {}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    XConnection gone(std::move(*this));
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

XConnection::~XConnection() {
  if (!display_) return;
  std::lock_guard lock(setup_mutex());
  XCloseDisplay(display_);
  forget_errors_of(display_);
}

bool XConnection::lost() const {
  if (!display_) return false;
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  return std::find(table.lost.begin(), table.lost.end(), display_) != table.lost.end();
}

unsigned long XConnection::root() const { return DefaultRootWindow(display_); }

int32_t XConnection::screen_width() const {
  return DisplayWidth(display_, DefaultScreen(display_));
}

int32_t XConnection::screen_height() const {
  return DisplayHeight(display_, DefaultScreen(display_));
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), first_serial_(NextRequest(display)) {}

std::optional<XErrorRecord> XErrorTrap::failed() {
  XSync(display_, False);
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  for (auto& [owner, last] : table.last) {
    if (owner != display_) continue;
    const XErrorRecord record = std::exchange(last, XErrorRecord{});
    if (record.serial != 0 && record.serial >= first_serial_) return record;
  }
  return std::nullopt;
}

uint64_t x_error_count() { return error_count.load(std::memory_order_relaxed); }

uint64_t x_connections_lost() { return lost_count.load(std::memory_order_relaxed); }

unsigned long existing_atom(Display* display, const char* name) {
  return XInternAtom(display, name, True);
}

}  // namespace tovra
