/*
 * Connects the daemon's input sharing to the X display and undoes it at the program's end. Setup
 * fills the config with callbacks that test the environment again at each call, so without a
 * usable display they answer with nothing, an empty list or plain numbering instead of failing.
 * Capture and drag sharing use one drag border window between them, and the input sharing object
 * owns the platform callbacks. A weak reference to that object is kept here, through which the end
 * of the program finds it from another call.
 */
#include "daemon/x11_input_sharing.h"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/drag_sharing.h"
#include "daemon/input_sharing.h"
#include "dragdrop/uri_list.h"
#include "dragdrop/x11_drag_target.h"
#include "input/x11_capture.h"
#include "input/x11_inject.h"
#include "input/x11_input.h"
#include "input/x11_monitors.h"
#include "kit/env.h"
#include "state/log.h"

namespace tovra {

namespace {

bool in_wayland_session() {
  return wayland_session(env_text("WAYLAND_DISPLAY"), env_text("XDG_SESSION_TYPE"));
}

// An empty DISPLAY counts as unset, and a Wayland session rules the display out even when DISPLAY
// names one.
bool have_display() {
  auto display = env_text("DISPLAY");
  return display && !display->empty() && !in_wayland_session();
}

// The process's drag border window, made at its first use; it opens the display when it is first
// shown.
std::shared_ptr<X11DragTarget> x11_drag_target() {
  // Setup and a later capture start both ask for the window, possibly on different threads;
  // call_once gives them the same one.
  static std::once_flag once;
  static std::shared_ptr<X11DragTarget> target;
  std::call_once(once, [] {
    X11DragTargetOptions options;
    options.status = [](std::string_view line) { status_line_str(line); };
    options.host_name = local_host_name();
    target = std::make_shared<X11DragTarget>(std::move(options));
  });
  return target;
}

// No display is a silent none, while a capture that fails to start is logged first. Either way the
// caller sees just an absent capture.
std::optional<StartedCapture> start_x11_capture() {
  if (!have_display()) return std::nullopt;
  X11InputOptions options = x11_input_options_from_env();
  options.drop_window = x11_drag_target();
  auto started = X11InputCapture::start(std::move(options), SystemClock::instance());
  if (!started) {
    status_line(fmt::format("não consegui instalar a captura de teclado e mouse: {}",
                            started.error().message()));
    return std::nullopt;
  }
  std::shared_ptr<X11InputCapture> capture = std::move(*started);
  auto events = capture->take_events();
  if (!events) return std::nullopt;
  // The layout callback and the last member share ownership of the capture, so it lives until both
  // are gone.
  return StartedCapture{std::move(*events),
                        [capture](const InputLayout& layout) { capture->apply(layout); }, capture};
}

std::optional<InjectionTarget> x11_injection() {
  if (!have_display()) return std::nullopt;
  auto sink = X11InjectSink::create();
  // The display may come back later: the sink opens it at its first action.
  std::unique_ptr<X11InjectSink> made = sink ? std::move(*sink) : X11InjectSink::open_later();
  // Taken before the move below empties `made`. The two callbacks hold this bare pointer and own
  // nothing, so they may be called only while the sink handed over with them exists.
  X11InjectSink* raw = made.get();
  return InjectionTarget{std::move(made), [raw] { return raw->virtual_screen(); },
                         [raw] { raw->release_all(false); }};
}

// The pointer position for the drags, on a connection of their own opened at the first use.
std::optional<Point> x11_cursor_position() {
  static std::mutex mutex;
  static std::unique_ptr<X11CaptureDesktop> desktop;
  if (!have_display()) return std::nullopt;
  // Held through the query as well, so that no other caller can reset the connection while it is
  // in use.
  std::lock_guard lock(mutex);
  // A lost connection is replaced within the same call. If reopening fails, `desktop` stays empty
  // and the next call tries again.
  if (desktop && desktop->lost()) desktop.reset();
  if (!desktop) {
    auto made = X11CaptureDesktop::create();
    if (!made) return std::nullopt;
    desktop = std::move(*made);
  }
  return desktop->cursor_position();
}

// Guards the weak reference, which setup writes and the end reads. Being weak, it does not prolong
// the life of the input sharing.
std::mutex installed_mutex;
std::weak_ptr<InputSharing> installed_sharing;

}  // namespace

bool wayland_session(const std::optional<std::string>& wayland_display,
                     const std::optional<std::string>& session_type) {
  // An absent session type compares unequal to "wayland". For example, "wayland-0" with type "x11"
  // gives true, and an empty display name with type "x11" gives false.
  return (wayland_display && !wayland_display->empty()) || session_type == "wayland";
}

void use_x11_input_sharing(DaemonConfig& config) {
  if (in_wayland_session()) status_line_str(kWaylandLine);
  config.services.input_monitors = []() -> std::optional<std::vector<Rect>> {
    if (!have_display()) return std::nullopt;
    return input_monitors();
  };
  config.services.monitor_numbers = [](const std::vector<Rect>& rects) {
    if (!have_display()) {
      // Without a display the numbers follow the order of the list: three rectangles get 1, 2, 3.
      // The result has one number per rectangle.
      std::vector<uint32_t> numbers;
      for (size_t i = 0; i < rects.size(); ++i) numbers.push_back(static_cast<uint32_t>(i + 1));
      return numbers;
    }
    return monitor_numbers(rects);
  };
  InputPlatform platform;
  platform.start_capture = start_x11_capture;
  platform.new_injection = x11_injection;
  platform.monitor_rects = [] { return have_display() ? monitor_rects() : std::vector<Rect>{}; };
  platform.release_injected = [] { release_injected_input(false); };
  DragPlatform drag_platform;
  drag_platform.cursor_position = x11_cursor_position;
  if (!in_wayland_session()) drag_platform.target = x11_drag_target();
  auto drags = std::make_shared<DragSharing>(std::move(drag_platform));
  platform.drag_step = [drags](const DaemonSession& route, const InputEvent& event) {
    return drags->forward(route, event);
  };
  auto sharing = std::make_shared<InputSharing>(std::move(platform));
  {
    // Recorded before the installation below, so an end that comes right after it already finds
    // the object.
    std::lock_guard lock(installed_mutex);
    installed_sharing = sharing;
  }
  InputSharing::install(sharing, config.services, config.hooks);
  DragSharing::install(drags, config.services);
}

void end_input_sharing(std::chrono::milliseconds limit) {
  std::shared_ptr<InputSharing> sharing;
  {
    std::lock_guard lock(installed_mutex);
    sharing = installed_sharing.lock();
  }
  // On a thread of its own: a server or a peer that stops reading must not hold the end up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  try {
    // The thread may outlive this call when the limit passes, so it holds everything by value or
    // shared ownership and nothing on this stack.
    std::thread([sharing, done, limit] {
      // Released first and without need of the sharing object, so injected keys go up even if that
      // object is already gone.
      release_injected_input(true);
      if (sharing) (void)sharing->end_for_exit(limit);
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  // Gives up at the limit and leaves the thread running. A future obtained from a promise does not
  // block when destroyed, unlike one from std::async.
  finished.wait_for(limit);
}

}  // namespace tovra
