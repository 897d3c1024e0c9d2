/*
 * Reads window manager state from X properties and changes it by sending client messages, since
 * the desktops belong to the window manager. A message gives no answer, so switching, adding and
 * trimming poll the matching property until it shows the wanted value or the time runs out. The
 * list of desk-made desktops sits on the root window, where several desk processes share it:
 * additions are appended, and trimming rewrites it under a server grab. The free functions at the
 * end find desk windows by class and take their titles apart.
 */
#include "desk/x11_desktops.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include "state/log.h"

namespace tovra::desk {
namespace {

// The pair allows about 36 polls per wait; time spent in the reads comes on top of the sleeps.
constexpr auto kChangeWait = std::chrono::milliseconds(900);
constexpr auto kChangePoll = std::chrono::milliseconds(25);
// The root window's list of the desktops that desks opened.
constexpr const char* kDeskDesktops = "_VANTIRO_MESA_DESKTOPS";
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;

// A missing property, another type or a failed read all give an empty vector, so callers cannot
// tell them apart. The length 4096 counts 32-bit units, so a longer list is cut after 4096 values.
std::vector<unsigned long> read_cardinals(Display* display, Window window, const char* name,
                                          Atom type) {
  Atom property = XInternAtom(display, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    if (actual == type && format == 32) {
      // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits; reading
      // it as uint32_t would split the values there.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + items);
    }
    XFree(data);
  }
  return values;
}

// Replaces the list of desktops desks opened, or appends to it (done by the server in one step).
void write_desk_made(Display* display, const std::vector<long>& values, int mode) {
  // The values are longs because Xlib expects that for format 32, whatever the width of a long. An
  // empty vector with PropModeReplace leaves the property present but without items.
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, kDeskDesktops, False),
                  XA_CARDINAL, 32, mode, reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
  XSync(display, False);
}

}  // namespace

// With count 5, desk_made {2, 4} and occupied {0}, desktop 4 goes, then desktop 3 stops the loop
// because no desk made it: the result is 4, and desktop 2 stays although it is empty.
uint32_t desktops_after_trim(uint32_t count, const std::set<uint32_t>& desk_made,
                             const std::set<uint32_t>& occupied) {
  while (count > 1 && desk_made.contains(count - 1) && !occupied.contains(count - 1)) count -= 1;
  return count;
}

X11Desktops::X11Desktops(Display* display, Clock& clock) : display_(display), clock_(clock) {}

std::optional<uint32_t> X11Desktops::root_cardinal(const char* property) {
  auto values = read_cardinals(display_, DefaultRootWindow(display_), property, XA_CARDINAL);
  if (values.empty()) return std::nullopt;
  return static_cast<uint32_t>(values.front());
}

std::optional<uint32_t> X11Desktops::count() { return root_cardinal("_NET_NUMBER_OF_DESKTOPS"); }

std::optional<uint32_t> X11Desktops::current() { return root_cardinal("_NET_CURRENT_DESKTOP"); }

std::optional<uint32_t> X11Desktops::window_desktop(unsigned long window) {
  auto values = read_cardinals(display_, window, "_NET_WM_DESKTOP", XA_CARDINAL);
  if (values.empty() || values.front() == kAllDesktops) return std::nullopt;
  return static_cast<uint32_t>(values.front());
}

std::set<uint32_t> X11Desktops::desk_made() {
  std::set<uint32_t> made;
  for (unsigned long value :
       read_cardinals(display_, DefaultRootWindow(display_), kDeskDesktops, XA_CARDINAL)) {
    made.insert(static_cast<uint32_t>(value));
  }
  return made;
}

void X11Desktops::set_desk_made(const std::set<uint32_t>& desktops) {
  write_desk_made(display_, std::vector<long>(desktops.begin(), desktops.end()), PropModeReplace);
}

// A window without a known desktop adds nothing. Passing 0 leaves no window out, as no X window
// has that id.
std::set<uint32_t> X11Desktops::occupied(unsigned long leave_out) {
  std::set<uint32_t> desktops;
  for (unsigned long window :
       read_cardinals(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
    if (window == leave_out) continue;
    if (auto desktop = window_desktop(window)) desktops.insert(*desktop);
  }
  return desktops;
}

void X11Desktops::send_root_message(const char* type, long data0, long data1,
                                    unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window != 0 ? window : DefaultRootWindow(display_);
  event.xclient.message_type = XInternAtom(display_, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = data0;
  event.xclient.data.l[1] = data1;
  // The window manager selects these substructure events on the root window, so the event is sent
  // there even when its window field names another window. The flush only pushes the request out;
  // it does not show that it was obeyed.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

// The value is read before the deadline is checked, so there is at least one read. An empty
// optional never equals `wanted`, so a property that is missing for a while just keeps the loop
// going.
template <class Read>
bool X11Desktops::wait_for(Read read, uint32_t wanted) {
  const auto deadline = clock_.now() + kChangeWait;
  for (;;) {
    XSync(display_, False);
    if (read() == wanted) return true;
    if (clock_.now() >= deadline) return false;
    clock_.sleep_for(kChangePoll);
  }
}

bool X11Desktops::switch_to(uint32_t target) {
  auto n = count();
  auto here = current();
  if (!n || !here) {
    status_line(
        fmt::format("troca de área de trabalho: não sei qual é a atual ({} áreas)", n.value_or(0)));
    return false;
  }
  // Positions count from 0 in the code and from 1 in the log: going from 0 to 2 among 4 desktops
  // is logged as "4 áreas, daqui 1 para 3".
  status_line(fmt::format("troca de área de trabalho: {} áreas, daqui {} para {}", *n, *here + 1,
                          target + 1));
  if (*here == target) return true;
  // Refused here, because waiting for a desktop that does not exist would only use up the whole
  // deadline.
  if (target >= *n) return false;
  send_root_message("_NET_CURRENT_DESKTOP", target, CurrentTime);
  return wait_for([this] { return current(); }, target);
}

void X11Desktops::move_window(unsigned long window, uint32_t desktop) {
  // The 1 is the EWMH source indication for a normal application. Nothing waits for the move, so
  // the window may still be on its old desktop on return.
  send_root_message("_NET_WM_DESKTOP", desktop, 1, window);
}

bool X11Desktops::go_to_window(unsigned long window) {
  auto desktop = window_desktop(window);
  if (!desktop) {
    status_line("troca de área de trabalho: não sei em que área está a janela de destino");
    return false;
  }
  // Activation is requested only once the switch is confirmed. True then means that the request
  // was sent, not that the window has become active.
  if (!switch_to(*desktop)) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
  return true;
}

void X11Desktops::step_back() {
  if (!switch_to(0)) status_line("mesa: não consegui voltar para a primeira área de trabalho");
}

Result<uint32_t> X11Desktops::add_desk_desktop() {
  auto n = count();
  if (!n) return fail("o gerenciador de janelas não tem áreas de trabalho");
  // The old count is also the new desktop's position: with 3 desktops (0 to 2) this asks for 4,
  // and the new one is 3. It is listed only after the count has changed, so a refused request
  // leaves no entry.
  send_root_message("_NET_NUMBER_OF_DESKTOPS", *n + 1);
  if (!wait_for([this] { return count(); }, *n + 1)) {
    return fail("o gerenciador de janelas não criou a área de trabalho da mesa");
  }
  // Appended, not read and written back: another desk process may be changing the list too.
  write_desk_made(display_, {static_cast<long>(*n)}, PropModeAppend);
  return *n;
}

void X11Desktops::trim_desk_desktops(unsigned long closed_window) {
  // The list is read and written back with the server held, so that another desk process's
  // change in between is not lost.
  XGrabServer(display_);
  const auto n = count();
  uint32_t keep = 0;
  if (n) {
    auto made = desk_made();
    keep = desktops_after_trim(*n, made, occupied(closed_window));
    // What is removed, and a listed desktop that no longer exists, leave the list.
    std::erase_if(made, [keep](uint32_t d) { return d >= keep; });
    // Written even when no desktop is removed, to drop stale entries: a desktop created later at
    // the same position would otherwise pass for a desk's.
    set_desk_made(made);
  }
  // Released before any request to the window manager, which cannot get its own requests served
  // while another client holds the server; the waits below would run out. The flush makes the
  // release take effect even on the early return.
  XUngrabServer(display_);
  XFlush(display_);
  if (!n || keep == *n) return;
  // Leaves a desktop that is about to go: with keep 3 and desktop 3 current, it switches to 2.
  // Here keep is at least 1, since a count of 0 has already returned, so keep - 1 cannot wrap.
  if (auto here = current(); here && *here >= keep) (void)switch_to(keep - 1);
  send_root_message("_NET_NUMBER_OF_DESKTOPS", keep);
  (void)wait_for([this] { return count(); }, keep);
}

}  // namespace tovra::desk

namespace tovra::desk {

std::vector<DeskWindow> list_desk_windows(Display* display) {
  const Window root = DefaultRootWindow(display);
  std::vector<unsigned long> windows = read_cardinals(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (windows.empty()) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // This reaches direct children of the root only, not windows nested inside a frame. Without
    // children the pointer is null and the list stays empty.
    if (XQueryTree(display, root, &root_return, &parent, &children, &count)) {
      windows.assign(children, children + count);
      if (children) XFree(children);
    }
  }
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  std::vector<DeskWindow> found;
  for (unsigned long window : windows) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) continue;
    // Compared through a std::string copy before the hint's strings are freed; both strings belong
    // to the caller, so they are released for windows that are skipped too.
    const bool desk = hint.res_class && std::string(hint.res_class) == "VantiroMesa";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!desk) continue;
    std::string title;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // 1024 units of 32 bits allow 4096 bytes of title; anything beyond is cut.
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &actual, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      if (actual == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    // Falls back to the older WM_NAME when the UTF-8 name is missing or empty. A window with
    // neither is still listed, with an empty title.
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
      }
    }
    found.push_back({window, title});
  }
  return found;
}

std::string desk_title_rest(const std::string& title) {
  static const std::string kPrefix = "Vantiro · ";
  // The prefix may stand anywhere, and what precedes its first occurrence is dropped: "x Vantiro ·
  // sala" gives "sala".
  const size_t at = title.find(kPrefix);
  if (at == std::string::npos) return {};
  return title.substr(at + kPrefix.size());
}

}  // namespace tovra::desk
