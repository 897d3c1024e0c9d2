// Virtual desktops through the window manager's EWMH properties on the root window
// (_NET_NUMBER_OF_DESKTOPS, _NET_CURRENT_DESKTOP, _NET_WM_DESKTOP): which desktop is current and
// which holds a window, switching, a new desktop for a desk and its removal when the desk closes.
// Each desk child opens a desktop of its own at the end of the row; the desktops that desks opened
// are listed in a property of the root window of ours, so that a closing desk removes only
// desktops a desk opened, never the user's own, and never one that holds another window. EWMH
// removes desktops only from the end of the row: a desk's desktop that is not last when its desk
// closes stays listed and is removed by a later closing desk once it is last and empty.
//
// Borrows a Display of the calling thread; every call blocks that thread while it waits for the
// window manager (at most the change wait, 900 ms, per step).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

struct _XDisplay;

namespace tovra::desk {

// The desktop count after a desk closes: trailing desktops are removed while the last one was
// opened by a desk and holds no window, and one desktop always stays.
uint32_t desktops_after_trim(uint32_t count, const std::set<uint32_t>& desk_made,
                             const std::set<uint32_t>& occupied);

class X11Desktops {
 public:
  X11Desktops(_XDisplay* display, Clock& clock = SystemClock::instance());

  // None without a window manager that keeps the EWMH desktop properties.
  std::optional<uint32_t> count();
  std::optional<uint32_t> current();
  // The desktop of a top-level window of ours (set before it was mapped, or by the window
  // manager); none for a window on every desktop or without the property.
  std::optional<uint32_t> window_desktop(unsigned long window);

  // Asks the window manager for the desktop at `target` and waits until it is current.
  bool switch_to(uint32_t target);
  // Switches to the desktop of `window` and asks for the window to be active.
  bool go_to_window(unsigned long window);
  // Back to the first desktop.
  void step_back();
  // Asks the window manager to put the mapped `window` on `desktop`: the property set before
  // mapping is only read when the window manager gets to the window, which a slow one may do
  // after it placed the window on the desktop current then.
  void move_window(unsigned long window, uint32_t desktop);

  // Adds a desktop at the end of the row and lists it as a desk's; its position.
  [[nodiscard]] Result<uint32_t> add_desk_desktop();
  // A desk closed (`closed_window`, its window, counts as gone even while the window manager
  // still lists it): removes the trailing desktops that desks opened and that hold no window.
  void trim_desk_desktops(unsigned long closed_window = 0);

  // The desktops listed as opened by desks.
  std::set<uint32_t> desk_made();

 private:
  std::optional<uint32_t> root_cardinal(const char* property);
  void set_desk_made(const std::set<uint32_t>& desktops);
  // The desktops that hold a managed window other than `leave_out`.
  std::set<uint32_t> occupied(unsigned long leave_out);
  void send_root_message(const char* type, long data0, long data1 = 0, unsigned long window = 0);
  // Waits until `read` gives `wanted`; false at the deadline.
  template <class Read>
  bool wait_for(Read read, uint32_t wanted);

  _XDisplay* display_;
  Clock& clock_;
};

}  // namespace tovra::desk

namespace tovra::desk {

// The desk windows on the display (WM_CLASS "VantiroMesa"), with their titles: the window
// manager's client list when it keeps one, else the root window's children.
struct DeskWindow {
  unsigned long window = 0;
  std::string title;
};
std::vector<DeskWindow> list_desk_windows(_XDisplay* display);

// What follows "Vantiro · " in a desk window's title; empty when the title lacks it.
std::string desk_title_rest(const std::string& title);

}  // namespace tovra::desk
