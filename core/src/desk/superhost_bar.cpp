/*
 * Paints the list of open desks from a thread that owns its display connection and window. Callers
 * only replace the list in Shared and write a byte to a pipe; the thread wakes, copies the list
 * under the mutex and draws from its own copy. The hit areas of the last frame turn pointer
 * positions into item indexes, and a click looks up the desk's window by title. The running flag
 * lets start be called repeatedly and lets a new thread replace one that ended.
 */
#include "desk/superhost_bar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "daemon/spawn.h"
#include "desk/overlay_window.h"
#include "desk/x11_desktops.h"
#include "input/x11_display.h"
#include "state/log.h"

// Last: Xlib's macros (Status, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tovra::desk {
namespace {

constexpr int kCornerMargin = 16;

struct WorkArea {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// The primary monitor clipped to the window manager's work area, when it publishes one.
WorkArea work_area(Display* display) {
  const Window root = DefaultRootWindow(display);
  // The whole default screen is the fallback when no monitor can be listed.
  WorkArea area{0, 0, DisplayWidth(display, DefaultScreen(display)),
                DisplayHeight(display, DefaultScreen(display))};
  int count = 0;
  if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
    for (int i = 0; i < count; ++i) {
      // The first monitor is taken provisionally and replaced if a later one is primary, so a
      // setup without a primary still gets one monitor rather than the whole screen.
      if (i == 0 || monitors[i].primary) {
        area = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      }
      if (monitors[i].primary) break;
    }
    XRRFreeMonitors(monitors);
  }
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for four 32-bit items: x, y, width and height of the first desktop's work area.
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False,
                         XA_CARDINAL, &actual, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && items >= 4) {
      // Xlib hands out format 32 data as an array of long, even where long has 64 bits, so reading
      // it as int32_t would give wrong values.
      const auto* v = reinterpret_cast<const long*>(data);
      // Only the right and bottom edges are clipped, which is enough for a bar placed from that
      // corner. On a 1920x1080 monitor with a 40-pixel panel below, h becomes 1040, and a frame 40
      // high lands at y = 1040 - 40 - 16 = 984.
      const int right = std::min<int>(area.x + area.w, int(v[0] + v[2]));
      const int bottom = std::min<int>(area.y + area.h, int(v[1] + v[3]));
      area.w = right - area.x;
      area.h = bottom - area.y;
    }
    XFree(data);
  }
  return area;
}

}  // namespace

std::vector<OverlayItem> bar_items(const std::vector<DeskStatus>& desks) {
  std::vector<std::string> names;
  for (const DeskStatus& desk : desks) names.push_back(desk.name);
  // The mark takes index 0, so the chip of desks[i] is item i + 1. The click handler relies on
  // that offset.
  std::vector<OverlayItem> items{overlay_item::Mark{}};
  for (const DeskStatus& desk : desks) {
    items.push_back(overlay_item::DeskChip{desk.name, desk.number, peer_accent(names, desk.name),
                                           false, false});
  }
  return items;
}

std::optional<unsigned long> find_desk_window(
    const std::vector<std::pair<unsigned long, std::string>>& windows, const std::string& name,
    uint32_t number) {
  const std::string suffix = fmt::format("monitor {}", number);
  std::optional<unsigned long> fallback;
  for (const auto& [window, title] : windows) {
    if (!title.ends_with(suffix)) continue;
    if (title.find(name) != std::string::npos) return window;
    // Kept because an open desk's title still holds the old name after its computer was renamed;
    // the number alone then finds it.
    fallback = window;
  }
  return fallback;
}

// Owned jointly by the bar object and its thread, so it outlives whichever goes first. The mutex
// guards desks and running; wake is set once in the constructor and read without it.
struct SuperHostBar::Shared {
  std::mutex mutex;
  std::vector<DeskStatus> desks;
  bool running = false;
  int wake[2] = {-1, -1};
};

SuperHostBar::SuperHostBar() : shared_(std::make_shared<Shared>()) {
  // Non-blocking on both ends: a full pipe cannot stall update, and the thread's drain loop stops
  // once the pipe is empty.
  if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) shared_->wake[0] = shared_->wake[1] = -1;
}

std::shared_ptr<SuperHostBar> SuperHostBar::instance() {
  static std::shared_ptr<SuperHostBar> bar(new SuperHostBar());
  return bar;
}

void SuperHostBar::update(std::vector<DeskStatus> desks) {
  {
    std::lock_guard lock(shared_->mutex);
    // Stored before the byte is written, so the woken thread finds the new list. Several quick
    // updates may end in one repaint of the latest list.
    shared_->desks = std::move(desks);
  }
  if (shared_->wake[1] >= 0) {
    const char byte = 1;
    // A write refused because the pipe is full loses nothing, as the bytes already in it will wake
    // the thread.
    [[maybe_unused]] auto written = ::write(shared_->wake[1], &byte, 1);
  }
}

namespace {

// The references point into Shared; keep holds it alive for as long as this function runs.
void bar_thread(std::shared_ptr<void> keep, std::mutex& mutex, std::vector<DeskStatus>& shared,
                bool& running, int wake) {
  (void)keep;
  auto connection = XConnection::open();
  if (!connection) {
    status_line("Deroz Uzer: sem tela gráfica para a barra das mesas");
    std::lock_guard lock(mutex);
    running = false;
    return;
  }
  Display* display = connection->display();
  OverlayWindow bar(display, "VantiroSuperHost", "Vantiro · Deroz Uzer");
  std::vector<DeskStatus> desks;
  std::vector<HitRect> hits;
  std::optional<size_t> hovered;
  bool dirty = true;
  auto paint = [&] {
    if (desks.empty()) {
      hits.clear();
      bar.hide();
      return;
    }
    const auto items = bar_items(desks);
    const OverlayLayout layout = layout_overlay_items(items, pango_text_width);
    const OverlayFrame frame = render_overlay(items, layout, hovered, 1.0);
    hits = frame.hits;
    // Read again at each paint, so the bar follows a changed monitor layout at its next repaint.
    const WorkArea area = work_area(display);
    bar.show(frame, area.x + area.w - frame.width - kCornerMargin,
             area.y + area.h - frame.height - kCornerMargin);
  };
  auto click = [&](int x, int y) {
    auto hit = hit_test(hits, x, y);
    // Ignores clicks on the mark or outside the items, and keeps desks[*hit - 1] within the list.
    if (!hit || *hit == 0 || *hit > desks.size()) return;
    const DeskStatus& desk = desks[*hit - 1];
    std::vector<std::pair<unsigned long, std::string>> windows;
    for (const DeskWindow& w : list_desk_windows(display)) windows.emplace_back(w.window, w.title);
    auto found = find_desk_window(windows, desk.name, desk.number);
    if (!found) {
      status_line(fmt::format("Deroz Uzer: a mesa do monitor {} de {} ainda não abriu", desk.number,
                              desk.name));
      return;
    }
    if (!X11Desktops(display).go_to_window(*found)) {
      status_line("Deroz Uzer: não consegui calcular a área de trabalho da mesa");
      XRaiseWindow(display, *found);
      XFlush(display);
    }
  };
  for (;;) {
    if (connection->lost()) {
      // The display went away: the bar ends, and the next start opens it again.
      status_line("Deroz Uzer: a tela gráfica da barra das mesas foi embora");
      std::lock_guard lock(mutex);
      running = false;
      return;
    }
    if (dirty) {
      // The lock covers only the copy; painting happens without it, so update does not wait for
      // drawing.
      std::lock_guard lock(mutex);
      desks = shared;
    }
    if (dirty) paint();
    dirty = false;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
    // Events Xlib has already read into its queue do not make the socket readable, so polling with
    // some pending would sleep on them. The 500 ms limit brings the loop back to the lost check
    // when nothing arrives.
    if (XPending(display) == 0) (void)::poll(fds, wake >= 0 ? 2 : 1, 500);
    if (wake >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      // Emptied before the list is copied on the next round: an update arriving in between leaves
      // a fresh byte and causes another repaint.
      while (::read(wake, drain, sizeof drain) > 0) {
      }
      dirty = true;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.xany.window != bar.id()) continue;
      if (event.type == Expose) {
        bar.expose();
      } else if (event.type == MotionNotify) {
        auto hit = hit_test(hits, event.xmotion.x, event.xmotion.y);
        if (hit == size_t(0)) hit.reset();
        // Motion events come in bursts, so only a change of chip repaints.
        if (hit != hovered) {
          hovered = hit;
          paint();
        }
      } else if (event.type == LeaveNotify && hovered) {
        hovered.reset();
        paint();
      } else if (event.type == ButtonRelease && event.xbutton.button == Button1) {
        click(event.xbutton.x, event.xbutton.y);
      }
    }
  }
}

}  // namespace

void SuperHostBar::start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) return;
    // Claimed under the lock before the thread exists, so concurrent calls start only one. It is
    // given back below if the thread cannot start, which lets a later call try again.
    shared_->running = true;
  }
  auto shared = shared_;
  const bool started = spawn_detached("barra do Deroz Uzer", [shared] {
    bar_thread(shared, shared->mutex, shared->desks, shared->running, shared->wake[0]);
  });
  if (!started) {
    std::lock_guard lock(shared_->mutex);
    shared_->running = false;
  }
}

}  // namespace tovra::desk
