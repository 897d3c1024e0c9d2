/*
 * Asks RandR for the active monitors and turns them into rectangles and distinct display numbers.
 * query_monitors() takes a number from each monitor's name, falls back to its first output's name,
 * and then settles duplicates over the whole list. The primary and pointer lookups share one
 * choice of primary monitor. The functions without a connection argument open one for the call and
 * turn a failure into an empty result.
 */
#include "input/x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "input/x11_display.h"
#include "kit/env.h"

namespace tovra {
namespace {

// Xlib allocates the name, so it is copied and freed here; no atom or no name gives an empty
// string, which later reads as number 0.
std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string text = name;
  XFree(name);
  return text;
}

std::string output_name(Display* display, Window root, RROutput output) {
  // The "Current" call returns what the server already knows and does not probe the outputs again,
  // which can be slow.
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
  if (!resources) return {};
  std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
      XRRGetOutputInfo(display, resources.get(), output), &XRRFreeOutputInfo);
  if (!info || !info->name) return {};
  // The length comes from RandR's own field, with a negative one taken as 0 before the conversion
  // to size_t.
  return std::string(info->name, static_cast<size_t>(std::max(info->nameLen, 0)));
}

bool has_randr(Display* display) {
  int event_base = 0, error_base = 0;
  return XRRQueryExtension(display, &event_base, &error_base) != 0;
}

// The monitor RandR marks primary, else the first; null for an empty list.
const XRRMonitorInfo* primary_of(const XRRMonitorInfo* list, int count) {
  if (list == nullptr || count <= 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (list[i].primary) return &list[i];
  }
  return &list[0];
}

Rect rect_of(const XRRMonitorInfo& info) { return Rect{info.x, info.y, info.width, info.height}; }

}  // namespace

uint32_t display_number_from_name(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  // Walks back over the trailing digits only, so "DP-1-2" gives 2 and not 12.
  size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size()) return 0;
  uint64_t value = 0;
  for (char c : name.substr(start)) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "DP-4294967296" gives 0.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

void make_numbers_unique(std::vector<NumberedMonitor>& monitors) {
  // The names' numbers first, each kept by its first monitor; then the others.
  std::set<uint32_t> taken;
  std::vector<size_t> unnumbered;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const uint32_t number = monitors[i].number;
    // insert() reports false for a number already present, which sends a repeat to the second pass
    // along with the zeros.
    if (number != 0 && taken.insert(number).second) continue;
    unnumbered.push_back(i);
  }
  for (size_t i : unnumbered) {
    // Numbers 1, 1, 0 become 1, 2, 3. With 2, 2 the second monitor's position + 1 is 2, already
    // taken, so the search from 1 gives it 1.
    uint32_t number = static_cast<uint32_t>(i + 1);
    if (taken.contains(number)) {
      number = 1;
      while (taken.contains(number)) ++number;
    }
    monitors[i].number = number;
    taken.insert(number);
  }
}

std::vector<uint32_t> match_monitor_numbers(std::span<const Rect> rects,
                                            std::span<const NumberedMonitor> monitors) {
  std::vector<uint32_t> numbers;
  numbers.reserve(rects.size());
  for (size_t i = 0; i < rects.size(); ++i) {
    // Position + 1 stands unless an equal rectangle is found; all four fields must match, so a
    // monitor that was moved or resized no longer does.
    uint32_t number = static_cast<uint32_t>(i + 1);
    for (const NumberedMonitor& monitor : monitors) {
      if (monitor.rect == rects[i] && monitor.number != 0) {
        number = monitor.number;
        break;
      }
    }
    numbers.push_back(number);
  }
  return numbers;
}

std::vector<NumberedMonitor> query_monitors(XConnection& connection) {
  Display* display = connection.display();
  if (!has_randr(display)) return {};
  const Window root = connection.root();
  int count = 0;
  // True asks for active monitors only. The list is one allocation, released by a single
  // XRRFreeMonitors, so references into it must not outlive this pointer.
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
      XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
  std::vector<NumberedMonitor> monitors;
  if (!list) return monitors;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = list.get()[i];
    NumberedMonitor monitor{rect_of(info), 0};
    monitor.number = display_number_from_name(atom_name(display, info.name));
    // The output lookup costs further requests to the server, so it is made only when the
    // monitor's own name gives no number.
    if (monitor.number == 0 && info.noutput > 0 && info.outputs) {
      monitor.number = display_number_from_name(output_name(display, root, info.outputs[0]));
    }
    monitors.push_back(monitor);
  }
  // Needs the complete list: a number from a later name must be reserved before an earlier
  // unnumbered monitor is given one.
  make_numbers_unique(monitors);
  return monitors;
}

Rect query_primary_monitor(XConnection& connection) {
  Display* display = connection.display();
  if (has_randr(display)) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
        XRRGetMonitors(display, connection.root(), True, &count), &XRRFreeMonitors);
    // Returns a copy of the rectangle, since the list is freed on leaving this block.
    if (const XRRMonitorInfo* chosen = primary_of(list.get(), count)) return rect_of(*chosen);
  }
  return Rect{0, 0, connection.screen_width(), connection.screen_height()};
}

std::optional<Rect> pointer_monitor(_XDisplay* display) {
  if (!has_randr(display)) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
      XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
  const XRRMonitorInfo* chosen = primary_of(list.get(), count);
  if (chosen == nullptr) return std::nullopt;
  Window root_return = 0;
  Window child = 0;
  int px = 0, py = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // XQueryPointer gives False when the pointer is on another screen; the primary chosen above then
  // stands.
  if (XQueryPointer(display, root, &root_return, &child, &px, &py, &wx, &wy, &mask)) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = list.get()[i];
      // Right and bottom edges are exclusive: with monitors at x 0 and 1920, both 1920 wide, pixel
      // 1919 is on the first and 1920 on the second. Where monitors overlap, the first listed
      // wins.
      if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
        chosen = &m;
        break;
      }
    }
  }
  return rect_of(*chosen);
}

std::optional<Rect> pointer_monitor(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::nullopt;
  return pointer_monitor(connection->display());
}

std::vector<NumberedMonitor> monitors_with_numbers() {
  auto connection = XConnection::open();
  if (!connection) return {};
  return query_monitors(*connection);
}

std::vector<Rect> monitor_rects() {
  std::vector<Rect> rects;
  for (const NumberedMonitor& monitor : monitors_with_numbers()) rects.push_back(monitor.rect);
  return rects;
}

// The server is asked again here, so rectangles from an earlier call are matched against the
// present monitors.
std::vector<uint32_t> monitor_numbers(const std::vector<Rect>& rects) {
  const std::vector<NumberedMonitor> monitors = monitors_with_numbers();
  return match_monitor_numbers(rects, monitors);
}

std::optional<std::vector<Rect>> input_monitors() {
  if (env_present("TOVRA_NO_INPUT")) return std::nullopt;
  std::vector<Rect> rects = monitor_rects();
  // An empty list becomes none, so a caller that gets a list can count on at least one monitor.
  if (rects.empty()) return std::nullopt;
  return rects;
}

}  // namespace tovra
