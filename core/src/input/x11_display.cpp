#include "input/x11_display.h"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tovra {
namespace {

std::atomic<uint64_t> error_count{0};

// The latest error of each open connection, for XErrorTrap. Few connections live at once.
struct ErrorTable {
  std::mutex mutex;
  std::vector<std::pair<Display*, XErrorRecord>> last;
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

void set_up_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_x_error);
  });
}

void forget_errors_of(Display* display) {
  ErrorTable& table = error_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.last, [&](const auto& entry) { return entry.first == display; });
}

}  // namespace

Result<XConnection> XConnection::open(const std::string& name) {
  set_up_xlib();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
    return fail(fmt::format("não consegui abrir o display X \"{}\"", shown ? shown : ""));
  }
  return XConnection(display);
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
  XCloseDisplay(display_);
  forget_errors_of(display_);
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

unsigned long existing_atom(Display* display, const char* name) {
  return XInternAtom(display, name, True);
}

}  // namespace tovra
