/*
 * Runs a small X11 window that acts as an XDND target: it refuses each drop, but first asks the
 * source for its text/uri-list. The window and its connection belong to one thread; show, hide and
 * settle queue commands and wake it through an eventfd, and between commands it handles X events.
 * A drag goes through enter, position, selection request and reply (whole or in INCR pieces), and
 * its parsed paths wait in a mutex-guarded slot until taken or cleared. Finding the surface under
 * a point and ending a held drag open connections of their own, so they share no Xlib state with
 * that thread.
 */
#include "dragdrop/x11_drag_target.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include "dragdrop/uri_list.h"
#include "input/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tovra {

namespace {

constexpr long kXdndVersion = 5;
// The longest file list taken from a drag source.
constexpr size_t kListLimit = 8 * 1024 * 1024;
constexpr auto kEndPause = std::chrono::milliseconds(30);

// Interned once for each connection that needs them. False as the last argument creates a name the
// server does not know yet, so no member is None merely because no other program has used it.
struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list, uri_list, incr,
      property, opacity, wm_type, wm_type_desktop, wm_state;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        type_list(XInternAtom(d, "XdndTypeList", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        incr(XInternAtom(d, "INCR", False)),
        property(XInternAtom(d, "VANTIRO_ARRASTO", False)),
        opacity(XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False)),
        wm_type(XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)),
        wm_type_desktop(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False)),
        wm_state(XInternAtom(d, "WM_STATE", False)) {}
};

// The atoms of a window's property of type ATOM; empty when it has none.
std::vector<Atom> atom_list(Display* d, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  // The length is counted in 32-bit units, so at most 1024 atoms are read and a longer list is cut
  // there.
  if (XGetWindowProperty(d, window, property, 0, 1024, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (type == XA_ATOM && format == 32) {
      // Format-32 data is an array of long.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      atoms.assign(values, values + count);
    }
    XFree(data);
  }
  return atoms;
}

// Asks for zero bytes: the type alone answers the question, since the server reports None for a
// property that does not exist.
bool has_property(Display* d, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, window, property, 0, 0, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

bool is_desktop_window(Display* d, const Atoms& atoms, Window window) {
  auto types = atom_list(d, window, atoms.wm_type);
  return std::find(types.begin(), types.end(), atoms.wm_type_desktop) != types.end();
}

// The client window inside a top-level window (itself, or the first window below it that a
// window manager marked with WM_STATE, as inside a frame); none when there is none.
Window client_of(Display* d, const Atoms& atoms, Window top, int depth) {
  if (has_property(d, top, atoms.wm_state)) return top;
  // `depth` is the number of levels still to descend: a call with 3 looks at the window itself and
  // up to three levels below it, which bounds the round trips to the server.
  if (depth == 0) return None;
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, top, &root_return, &parent, &children, &count)) return None;
  Window found = None;
  // XQueryTree lists children from bottom to top, so counting down tries the topmost child first.
  for (unsigned int i = count; i-- > 0 && found == None;) {
    found = client_of(d, atoms, children[i], depth - 1);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// `area` matters for show alone; the other kinds leave it empty.
struct X11DragTarget::Command {
  enum class Kind { show, hide, settle, stop };
  Kind kind = Kind::settle;
  Rect area;
};

X11DragTarget::X11DragTarget(X11DragTargetOptions options) : options_(std::move(options)) {
  // Must exist before the thread starts, because run() polls it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

// The order matters: the window's thread is joined before the eventfd it reads is closed, and the
// helpers are joined because destroying a joinable std::thread ends the program.
X11DragTarget::~X11DragTarget() {
  post(Command{Command::Kind::stop, {}});
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(helpers_mutex_);
    for (Helper& helper : helpers_) helper.thread.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11DragTarget::post(Command command) {
  {
    // The queue and the counter change under one lock, so that posted_ stays the running number of
    // the newest command, which settle() relies on.
    std::lock_guard lock(commands_mutex_);
    commands_.push_back(command);
    ++posted_;
  }
  const uint64_t one = 1;
  // Written after the lock is released, so the woken thread can take the queue at once. An eventfd
  // adds up its writes, so several posts may cause a single wake.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void X11DragTarget::show(Rect area) { post(Command{Command::Kind::show, area}); }

void X11DragTarget::hide() { post(Command{Command::Kind::hide, {}}); }

void X11DragTarget::clear_dropped_paths() {
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

std::optional<std::vector<std::string>> X11DragTarget::take_dropped_paths() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(slot_, std::nullopt);
}

void X11DragTarget::start_drag_cancel() {
  // The display name is captured by value, so the helper reads nothing of this object while it
  // runs.
  start_helper([display = options_.display_name] { end_drag_held_on(display); });
}

void X11DragTarget::start_drag_escape() {
  start_helper([display = options_.display_name] { press_escape_on(display); });
}

void X11DragTarget::start_helper(std::function<void()> body) {
  std::lock_guard lock(helpers_mutex_);
  // Helpers that have finished are joined here, at the next start, so the list does not grow with
  // each drag. `done` is set as the last step of the thread, which keeps the join short.
  std::erase_if(helpers_, [](Helper& helper) {
    if (!helper.done->load()) return false;
    helper.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  helpers_.push_back(Helper{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                            }),
                            done});
}

// Waits until the window's thread has handled everything queued so far, then gives the window's
// id. The command's number serves as a ticket: if posted_ was 4, `wanted` is 5 and the wait ends
// once handled_ reaches 5, or when the thread is stopping. Must not be called on the window's own
// thread, which would wait for itself.
unsigned long X11DragTarget::settle() {
  std::unique_lock lock(commands_mutex_);
  commands_.push_back(Command{Command::Kind::settle, {}});
  const uint64_t wanted = ++posted_;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  settled_.wait(lock, [&] { return handled_ >= wanted || stopping_; });
  return window_id_;
}

void X11DragTarget::say(std::string_view line) {
  if (options_.status) options_.status(line);
}

// The window's thread: its connection, window and the drag that is over it now.
void X11DragTarget::run() {
  // State of the one drag now over the window. `asked` limits it to a single selection request,
  // however many positions arrive; `incremental` is true while `data` is being gathered from INCR
  // pieces.
  struct Drag {
    Window source = None;
    bool offers_list = false;
    bool asked = false;
    bool incremental = false;
    std::string data;
  };
  std::optional<XConnection> connection;
  std::optional<Atoms> atoms;
  Window window = None;
  std::optional<Drag> drag;
  // Keeps a display that cannot be opened from logging the same failure at each show; a later
  // success arms it again.
  bool failure_said = false;

  auto set_slot = [this](std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(paths);
  };

  // Makes sure there is a live connection with a window, and returns at once if there is. After a
  // lost connection the window id and the drag are dropped too, since they meant something on that
  // connection alone.
  auto bring_up = [&]() -> bool {
    if (connection && !connection->lost()) return true;
    window = None;
    drag.reset();
    connection.reset();
    auto opened = XConnection::open(options_.display_name);
    if (!opened) {
      if (!failure_said)
        say(fmt::format(fmt::runtime(kDragWindowFailedLine), opened.error().message()));
      failure_said = true;
      return false;
    }
    connection.emplace(std::move(*opened));
    Display* d = connection->display();
    atoms.emplace(d);
    XSetWindowAttributes attributes{};
    // Keeps the window manager from framing, placing or focusing the window.
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    // Needed for the INCR pieces, which are announced as property changes. Client messages and
    // selection replies are sent straight to the window's creator and need no mask.
    attributes.event_mask = PropertyChangeMask;
    window = XCreateWindow(
        d, connection->root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask, &attributes);
    // Xlib takes format-32 data as an array of long, even where long has 64 bits, so a 32-bit type
    // would be wrong here.
    const long version = kXdndVersion;
    XChangeProperty(d, window, atoms->aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    const long opacity = 0x01010101;  // 1 of 255
    XChangeProperty(d, window, atoms->opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&opacity), 1);
    XStoreName(d, window, "");
    XFlush(d);
    failure_said = false;
    // settle() reads window_id_ from other threads under this same mutex.
    std::lock_guard lock(commands_mutex_);
    window_id_ = window;
    return true;
  };

  // Fills in an XDND reply. The first field names our window, so that the source can match the
  // answer to its target; the zero fields give a status an empty rectangle, which exempts no area
  // from further position messages.
  auto send_to_source = [&](Window source, Atom type, long l1, long l4) {
    Display* d = connection->display();
    XEvent reply{};
    reply.xclient.type = ClientMessage;
    reply.xclient.display = d;
    reply.xclient.window = source;
    reply.xclient.message_type = type;
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = static_cast<long>(window);
    reply.xclient.data.l[1] = l1;
    reply.xclient.data.l[2] = 0;
    reply.xclient.data.l[3] = 0;
    reply.xclient.data.l[4] = l4;
    if (type == atoms->finished) {
      reply.xclient.data.l[2] = None;  // no action performed
      reply.xclient.data.l[4] = 0;
    }
    XSendEvent(d, source, False, NoEventMask, &reply);
    XFlush(d);
  };

  // The list is all there: its paths fill the slot, or the refusal is said.
  auto finish_list = [&](std::string_view text) {
    // A refused list and an empty one both leave the slot empty, but just the refusal is logged: a
    // drag of something other than files is no error.
    auto paths = dragged_paths_of_uri_list(text, options_.host_name);
    if (!paths) {
      say(fmt::format(fmt::runtime(kDraggedListRefusedLine), paths.error().message()));
      set_slot(std::nullopt);
    } else if (paths->empty()) {
      set_slot(std::nullopt);
    } else {
      set_slot(std::move(*paths));
    }
    drag->incremental = false;
    drag->data.clear();
  };

  // Reads (and deletes) our property: whether it could be read, with its type and bytes.
  auto read_property = [&](Atom& type, std::string& bytes) -> bool {
    Display* d = connection->display();
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 4-byte units: 8 MiB / 4 = 2,097,152. True deletes the property once it has
    // been read to its end, and in an INCR transfer that deletion asks the source for the next
    // piece.
    if (XGetWindowProperty(d, window, atoms->property, 0, static_cast<long>(kListLimit / 4), True,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
      return false;
    }
    bytes.clear();
    if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    // Bytes left over mean that the property is longer than the limit.
    return after == 0;
  };

  auto handle_client_message = [&](const XClientMessageEvent& message) {
    if (message.format != 32) return;
    const Window source = static_cast<Window>(message.data.l[0]);
    if (message.message_type == atoms->enter) {
      Drag entered;
      entered.source = source;
      std::vector<Atom> types;
      // Bit 0 set means that the source has more than three types and lists them in a property on
      // its own window; otherwise up to three stand in fields 2 to 4, with 0 for an unused one.
      if (message.data.l[1] & 1) {
        types = atom_list(connection->display(), source, atoms->type_list);
      } else {
        for (int i = 2; i < 5; ++i) {
          if (message.data.l[i] != 0) types.push_back(static_cast<Atom>(message.data.l[i]));
        }
      }
      entered.offers_list = std::find(types.begin(), types.end(), atoms->uri_list) != types.end();
      // A new enter replaces whatever drag was known and empties the slot, so files of an earlier
      // drag cannot pass for this one's.
      drag = std::move(entered);
      set_slot(std::nullopt);
    } else if (message.message_type == atoms->position) {
      // Refused, and positions wanted while the pointer stays on the window.
      send_to_source(source, atoms->status, 2, None);
      if (drag && drag->source == source && drag->offers_list && !drag->asked) {
        drag->asked = true;
        // Uses the timestamp of the position message, so that the request goes to the owner of the
        // selection at that moment of the drag. The reply comes later as SelectionNotify.
        XConvertSelection(connection->display(), atoms->selection, atoms->uri_list, atoms->property,
                          window, static_cast<Time>(message.data.l[3]));
        XFlush(connection->display());
      }
    } else if (message.message_type == atoms->leave) {
      // A leave from a source other than the current one changes nothing. A matching one empties
      // the slot, unlike a drop, after which the paths learnt stay there to be taken.
      if (drag && drag->source == source) {
        drag.reset();
        set_slot(std::nullopt);
      }
    } else if (message.message_type == atoms->drop) {
      // Field 1 as 0 reports that the drop was not accepted; the answer lets the source finish its
      // side of the drag.
      send_to_source(source, atoms->finished, 0, None);
      if (drag && drag->source == source) drag.reset();
    }
  };

  auto handle_event = [&](XEvent& event) {
    if (event.type == ClientMessage && event.xclient.window == window) {
      handle_client_message(event.xclient);
    } else if (event.type == SelectionNotify && event.xselection.requestor == window) {
      // Drops a reply that arrives after its drag has ended, or while pieces are already being
      // gathered.
      if (!drag || !drag->asked || drag->incremental) return;
      // None is how the owner says that it could not convert the selection.
      if (event.xselection.property == None) {
        set_slot(std::nullopt);
        return;
      }
      Atom type = None;
      std::string bytes;
      const bool whole = read_property(type, bytes);
      // An INCR reply carries no list, just the notice that pieces will follow. read_property has
      // already deleted it, which starts the transfer.
      if (type == atoms->incr) {
        drag->incremental = true;
        drag->data.clear();
        return;
      }
      if (!whole) {
        say(fmt::format(fmt::runtime(kDraggedListRefusedLine), "a lista é grande demais"));
        set_slot(std::nullopt);
        return;
      }
      finish_list(bytes);
    } else if (event.type == PropertyNotify && event.xproperty.window == window &&
               event.xproperty.atom == atoms->property &&
               event.xproperty.state == PropertyNewValue) {
      // The property change of an ordinary reply also arrives here and is left alone, so that the
      // SelectionNotify branch finds the data unread.
      if (!drag || !drag->incremental) return;
      Atom type = None;
      std::string bytes;
      // The notice of a piece already read (the INCR header's own) finds nothing: skipped.
      if (!read_property(type, bytes) || type == None) return;
      // A piece of zero length marks the end of an INCR transfer.
      if (bytes.empty()) {
        finish_list(drag->data);
        return;
      }
      drag->data += bytes;
      // Checks the sum of the pieces, since read_property limits each one separately. With
      // `incremental` off, the pieces still to come are ignored.
      if (drag->data.size() > kListLimit) {
        say(fmt::format(fmt::runtime(kDraggedListRefusedLine), "a lista é grande demais"));
        drag->incremental = false;
        drag->data.clear();
        set_slot(std::nullopt);
      }
    }
  };

  auto apply = [&](const Command& command) {
    switch (command.kind) {
      case Command::Kind::show: {
        // Show is the one command that opens the connection; hide and settle make do with what
        // exists.
        if (!bring_up()) return;
        Display* d = connection->display();
        // X refuses a window with a zero side, and a negative one would turn into a huge unsigned
        // size.
        const int width = std::max(command.area.w, 1);
        const int height = std::max(command.area.h, 1);
        XMoveResizeWindow(d, window, command.area.x, command.area.y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
        XMapRaised(d, window);
        XFlush(d);
        break;
      }
      case Command::Kind::hide:
        if (!connection || window == None) return;
        XUnmapWindow(connection->display(), window);
        XMoveResizeWindow(connection->display(), window, 0, 0, 1, 1);
        XFlush(connection->display());
        break;
      case Command::Kind::settle:
        if (connection && !connection->lost()) {
          // The round trip brings in the events the server had already sent, and the loop handles
          // them before the command counts as done, so the caller of settle() sees their effect.
          XSync(connection->display(), False);
          while (XPending(connection->display()) > 0) {
            XEvent event;
            XNextEvent(connection->display(), &event);
            handle_event(event);
          }
        }
        break;
      case Command::Kind::stop:
        break;
    }
  };

  while (true) {
    std::deque<Command> batch;
    {
      std::lock_guard lock(commands_mutex_);
      // Taking the whole queue at once keeps the lock free during the X calls, so posting threads
      // do not wait for the server.
      batch.swap(commands_);
    }
    bool stop = false;
    for (const auto& command : batch) {
      if (command.kind == Command::Kind::stop) stop = true;
      // Commands queued behind a stop are not applied, though they still count as handled below.
      if (!stop) apply(command);
    }
    {
      std::lock_guard lock(commands_mutex_);
      // Raised after the batch has been applied, so a waiting settle() cannot return before its
      // work is done.
      handled_ += batch.size();
      if (stop) stopping_ = true;
    }
    settled_.notify_all();
    if (stop) break;

    if (connection && !connection->lost()) {
      // Xlib may already have read events into its own queue, where poll() cannot see them;
      // sleeping without this loop could leave them unhandled.
      while (XPending(connection->display()) > 0) {
        XEvent event;
        XNextEvent(connection->display(), &event);
        handle_event(event);
      }
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    // A lost connection stays out of the poll, as its dead socket would report ready each time and
    // keep the loop spinning.
    if (connection && !connection->lost()) {
      fds[1].fd = ConnectionNumber(connection->display());
      count = 2;
    }
    {
      std::lock_guard lock(commands_mutex_);
      // Takes a command posted since the swap without sleeping first.
      if (!commands_.empty()) continue;
    }
    ::poll(fds, count, -1);
    // Reading sets the eventfd back to zero. It does not block, so a wake caused by the X socket
    // alone passes straight through.
    uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
  }
  if (connection && window != None && !connection->lost()) {
    XDestroyWindow(connection->display(), window);
    XFlush(connection->display());
  }
}

// Where no display can be opened the answer is `other`, the one that claims no desktop under the
// point.
DropSurface X11DragTarget::surface_at(Point point) {
  auto connection = XConnection::open(options_.display_name);
  if (!connection) return DropSurface::other;
  Display* d = connection->display();
  const Atoms atoms(d);
  const Window root = connection->root();
  Window child = None;
  int x = 0;
  int y = 0;
  // Translating from the root to itself leaves the point as it is; the call is made for `child`,
  // the topmost mapped top-level window containing it, or None over the bare root.
  if (!XTranslateCoordinates(d, root, root, point.x, point.y, &x, &y, &child)) {
    return DropSurface::other;
  }
  if (child == None) return DropSurface::desktop;
  if (is_desktop_window(d, atoms, child)) return DropSurface::desktop;
  // A window manager may have put the window into a frame that lacks the type, so the client
  // inside is checked as well.
  const Window client = client_of(d, atoms, child, 3);
  if (client != None && client != child && is_desktop_window(d, atoms, client)) {
    return DropSurface::desktop;
  }
  return DropSurface::other;
}

void X11DragTarget::end_local_drag() { end_drag_held_on(options_.display_name); }

namespace {

// False means that the server lacks XTest, so no input can be faked. A keyboard without an Escape
// key still gives true, and the caller goes on to the button.
bool press_escape(Display* d) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
  const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
  if (escape != 0) {
    XTestFakeKeyEvent(d, escape, True, 0);
    XTestFakeKeyEvent(d, escape, False, 0);
  }
  // Waits until the server has processed the key events, before the connection closes or the
  // caller's pause begins.
  XSync(d, False);
  return true;
}

}  // namespace

void press_escape_on(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (connection) press_escape(connection->display());
}

void end_drag_held_on(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return;
  Display* d = connection->display();
  if (!press_escape(d)) return;
  // Gives the source program time to act on Escape; a release that reached it first could count as
  // a drop.
  std::this_thread::sleep_for(kEndPause);
  Window root_return = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  // The button is looked up after the pause, so if it has been let go meanwhile no second release
  // is sent.
  if (XQueryPointer(d, connection->root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                    &mask) &&
      (mask & Button1Mask)) {
    XTestFakeButtonEvent(d, 1, False, 0);
  }
  XSync(d, False);
}

}  // namespace tovra
