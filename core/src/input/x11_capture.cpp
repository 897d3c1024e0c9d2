#include "input/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "input/evdev_keys.h"
#include "input/x11_monitors.h"
#include "kit/env.h"

namespace tovra {
namespace {

// Raw button numbers of the X pointer: 4/5 wheel up/down, 6/7 wheel left/right.
constexpr int kLeftButton = 1, kMiddleButton = 2, kRightButton = 3;
constexpr int kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;
constexpr int16_t kWheelStep = 120;
// How often a drag's crossing that waits for its source to let go tries the grabs again.
constexpr std::chrono::milliseconds kHeldDragPoll{15};

int32_t saturating_add(int32_t base, int64_t delta) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{base} + delta, INT32_MIN, INT32_MAX));
}

void select_raw_events(Display* display, Window root) {
  unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_mask, XI_RawMotion);
  XISetMask(raw_mask, XI_RawButtonPress);
  XISetMask(raw_mask, XI_RawButtonRelease);
  XISetMask(raw_mask, XI_RawKeyPress);
  XISetMask(raw_mask, XI_RawKeyRelease);
  unsigned char hierarchy_mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_mask, XI_HierarchyChanged);
  // Master devices only: with every device each event would arrive twice. Device changes are
  // reported for all devices.
  XIEventMask masks[2] = {
      {XIAllMasterDevices, sizeof raw_mask, raw_mask},
      {XIAllDevices, sizeof hierarchy_mask, hierarchy_mask},
  };
  XISelectEvents(display, root, masks, 2);
}

}  // namespace

X11HookOptions x11_hook_options_from_env() {
  X11HookOptions options;
  if (env_text("TOVRA_TEST_XTEST_IS_PHYSICAL") == std::optional<std::string>("1")) {
    options.xtest = XTestInput::physical;
  }
  return options;
}

Result<std::unique_ptr<X11InputHook>> X11InputHook::start(InputCapture& capture,
                                                          X11HookOptions options) {
  auto connection = XConnection::open(options.display_name);
  if (!connection) return std::unexpected(connection.error());
  Display* display = connection->display();
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
    return fail("o servidor X não tem a extensão XInputExtension");
  }
  // 2.1 or later: from 2.1 on, raw events reach every client that selects them even while
  // another (or this one) holds a grab.
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 1)) {
    return fail("o servidor X não tem XInput 2.1");
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::unexpected(system_error("eventfd", errno));

  std::unique_ptr<X11InputHook> hook(
      new X11InputHook(capture, std::move(options), std::move(*connection)));
  hook->xi_opcode_ = opcode;
  hook->wake_fd_ = wake_fd;
  const Window root = hook->connection_.root();
  XErrorTrap trap(display);
  select_raw_events(display, root);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  hook->window_ = XCreateWindow(display, root, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWOverrideRedirect, &attributes);
  XStoreName(display, hook->window_, "Vantiro");
  // Focus leaving the grab window by an ungrab that is not ours: the grabs are lost.
  XSelectInput(display, hook->window_, FocusChangeMask);
  hook->xtest_atom_ = existing_atom(display, "XTEST Device");
  int saver_event_base = 0, saver_error_base = 0;
  if (XScreenSaverQueryExtension(display, &saver_event_base, &saver_error_base)) {
    hook->saver_event_base_ = saver_event_base;
    XScreenSaverSelectInput(display, root, ScreenSaverNotifyMask);
  }

  if (trap.failed()) return fail("não consegui preparar a captura no servidor X");
  hook->thread_ = std::thread([raw = hook.get()] { raw->run(); });
  return hook;
}

X11InputHook::X11InputHook(InputCapture& capture, X11HookOptions options, XConnection connection)
    : capture_(capture), options_(std::move(options)), connection_(std::move(connection)) {}

X11InputHook::~X11InputHook() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11InputHook::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void X11InputHook::sync_grabs() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(sync_mutex_);
    if (!running_) return;
    ticket = ++sync_requested_;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(sync_mutex_);
  sync_done_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return !running_ || sync_served_ >= ticket; });
}

void X11InputHook::drain_events() {
  Display* display = connection_.display();
  while (!stopping_.load() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle_event(&event);
  }
}

void X11InputHook::serve_sync_requests() {
  uint64_t requested = 0;
  {
    std::lock_guard lock(sync_mutex_);
    requested = sync_requested_;
  }
  // A round trip first: every event the server made before it is then in the queue.
  XSync(connection_.display(), False);
  drain_events();
  check_grabs();
  (void)capture_.retry_drag_crossing();
  {
    std::lock_guard lock(sync_mutex_);
    sync_served_ = std::max(sync_served_, requested);
  }
  sync_done_.notify_all();
}

void X11InputHook::run() {
  const int x_fd = ConnectionNumber(connection_.display());
  while (!stopping_.load() && !connection_.lost()) {
    drain_events();
    check_grabs();
    // A drag's crossing waiting for its source to let go is tried again every few milliseconds.
    const bool waiting = capture_.retry_drag_crossing();
    if (std::exchange(refusal_pending_, false)) say(kGrabRefusedLine);
    const auto wait = waiting ? kHeldDragPoll : options_.check_interval;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      if (!stopping_.load()) serve_sync_requests();
    }
  }
  release_grabs();
  {
    std::lock_guard lock(sync_mutex_);
    running_ = false;
  }
  sync_done_.notify_all();
}

void X11InputHook::handle_event(void* event_pointer) {
  auto* event = static_cast<XEvent*>(event_pointer);
  if (event->type == KeyPress && event->xkey.window == window_) {
    on_core_key_press(event->xkey.keycode);
    return;
  }
  if (event->type == FocusOut && event->xfocus.window == window_) {
    // Ungrabs of our own come before the latest grab's request; a later one is not ours.
    if (event->xfocus.mode == NotifyUngrab && grabbed_.load() &&
        event->xfocus.serial >= grab_serial_) {
      grabs_lost(kGrabLostLine);
    }
    return;
  }
  if (saver_event_base_ >= 0 && event->type == saver_event_base_ + ScreenSaverNotify) {
    const auto* saver = reinterpret_cast<const XScreenSaverNotifyEvent*>(event);
    // A locker starts with the screen saver and must be able to take the keyboard.
    if (saver->state == ScreenSaverOn && grabbed_.load()) grabs_lost(kScreenSaverLine);
    return;
  }
  XGenericEventCookie* cookie = &event->xcookie;
  Display* display = connection_.display();
  if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
  if (!XGetEventData(display, cookie)) return;
  switch (cookie->evtype) {
    case XI_RawMotion:
      on_motion(cookie->data);
      break;
    case XI_RawButtonPress:
    case XI_RawButtonRelease:
      on_button(cookie->data, cookie->evtype == XI_RawButtonPress);
      break;
    case XI_RawKeyPress:
    case XI_RawKeyRelease:
      on_key(cookie->data, cookie->evtype == XI_RawKeyPress);
      break;
    case XI_HierarchyChanged:
      // Devices came or went: ids may be reused, so what was learnt of them is forgotten.
      devices_.clear();
      break;
    default:
      break;
  }
  XFreeEventData(display, cookie);
  // A hook may have begun or ended control.
  check_grabs();
}

X11InputHook::Device& X11InputHook::device(int id) {
  auto found = devices_.find(id);
  if (found != devices_.end()) return found->second;
  Device info;
  Display* display = connection_.display();
  int count = 0;
  if (XIDeviceInfo* devices = XIQueryDevice(display, id, &count)) {
    const int classes = count > 0 ? devices[0].num_classes : 0;
    for (int c = 0; c < classes; ++c) {
      const auto* any = devices[0].classes[c];
      if (any->type != XIValuatorClass) continue;
      const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(any);
      if (valuator->number < 0 || valuator->number > 1) continue;
      info.absolute[valuator->number] = valuator->mode == XIModeAbsolute;
      info.min[valuator->number] = valuator->min;
      info.max[valuator->number] = valuator->max;
    }
    XIFreeDeviceInfo(devices);
  }
  if (xtest_atom_ != 0) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(display, id, xtest_atom_, 0, 1, False, AnyPropertyType, &type, &format,
                      &items, &after, &data) == Success) {
      info.xtest = data && items > 0 && format == 8 && data[0] != 0;
    }
    if (data) XFree(data);
  }
  return devices_.emplace(id, info).first->second;
}

InputOrigin X11InputHook::origin_of(const Device& device) const {
  if (device.xtest && options_.xtest == XTestInput::injected) return InputOrigin::injected;
  return InputOrigin::device;
}

std::optional<Point> X11InputHook::pointer() {
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(connection_.display(), connection_.root(), &root_return, &child, &root_x,
                     &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;
  }
  return Point{root_x, root_y};
}

void X11InputHook::on_motion(const void* raw_pointer) {
  const auto* raw = static_cast<const XIRawEvent*>(raw_pointer);
  Device& source = device(raw->sourceid);
  // Injected input passes unchanged: nothing to compute.
  if (origin_of(source) == InputOrigin::injected) return;

  // The values come packed in the order of the set bits of the mask; axes 0 and 1 are x and y.
  double delta[2] = {0, 0};
  bool moved = false;
  const double* value = raw->valuators.values;
  for (int axis = 0; axis < raw->valuators.mask_len * 8; ++axis) {
    if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
    const double v = *value++;
    if (axis > 1) continue;
    moved = true;
    if (!source.absolute[axis]) {
      delta[axis] = v;
      continue;
    }
    // An absolute device (a tablet, a virtual machine's pointer): the change since its last
    // report, scaled from the device's range to the screen.
    const double range = source.max[axis] - source.min[axis];
    const double extent = axis == 0 ? connection_.screen_width() : connection_.screen_height();
    if (source.last[axis])
      delta[axis] = (v - *source.last[axis]) * (range > 0 ? extent / range : 1);
    source.last[axis] = v;
  }
  if (!moved) return;  // a scroll valuator alone

  const bool controlling =
      capture_.with_state([](const InputState* state) { return state && state->controlling; });
  auto now = pointer();
  if (controlling && grabbed_.load() && now && *now != confined_at_) {
    // Another client's failed grab can lift the confinement (seen with Xvfb 21.1): grabbing
    // again confines anew and brings the pointer back before the move is measured. When that
    // fails, another client holds the pointer now.
    if (!confine()) {
      grabs_lost(kGrabLostLine);
      return;
    }
    now = pointer();
  }
  if (!now) return;
  Point point = *now;
  if (controlling) {
    // The grab holds the pointer still: the move is the raw delta, whole pixels, the fraction
    // kept for the next one.
    rest_x_ += delta[0];
    rest_y_ += delta[1];
    const double step_x = std::trunc(rest_x_), step_y = std::trunc(rest_y_);
    rest_x_ -= step_x;
    rest_y_ -= step_y;
    if (step_x == 0 && step_y == 0) return;
    point = Point{saturating_add(now->x, static_cast<int64_t>(step_x)),
                  saturating_add(now->y, static_cast<int64_t>(step_y))};
  } else {
    rest_x_ = rest_y_ = 0;
  }
  last_point_ = point;
  (void)capture_.mouse_hook(MouseMessage{MouseAction::move, point, 0, InputOrigin::device});
  if (std::exchange(refusal_pending_, false)) say(kGrabRefusedLine);
}

void X11InputHook::say(std::string_view line) {
  if (options_.status) options_.status(line);
}

bool X11InputHook::take(Point parking) {
  if (grabbed_.load()) return true;
  return grab(parking);
}

void X11InputHook::grabs_lost(std::string_view why) {
  // What is left of the grabs goes too, before control ends: nothing may stay held.
  release_grabs();
  capture_.give_back();
  say(why);
}

void X11InputHook::on_button(const void* raw_pointer, bool press) {
  const auto* raw = static_cast<const XIRawEvent*>(raw_pointer);
  if (origin_of(device(raw->sourceid)) == InputOrigin::injected) return;
  MouseMessage message{MouseAction::other, last_point_, 0, InputOrigin::device};
  switch (raw->detail) {
    case kLeftButton:
      message.action = press ? MouseAction::left_down : MouseAction::left_up;
      break;
    case kRightButton:
      message.action = press ? MouseAction::right_down : MouseAction::right_up;
      break;
    case kMiddleButton:
      message.action = press ? MouseAction::middle_down : MouseAction::middle_up;
      break;
    case kWheelUp:
    case kWheelDown:
    case kWheelLeft:
    case kWheelRight: {
      // One wheel click is a press and a release; the press is the turn.
      if (!press) return;
      const bool vertical = raw->detail == kWheelUp || raw->detail == kWheelDown;
      const bool positive = raw->detail == kWheelUp || raw->detail == kWheelRight;
      message.action = vertical ? MouseAction::wheel : MouseAction::horizontal_wheel;
      message.wheel_delta = positive ? kWheelStep : static_cast<int16_t>(-kWheelStep);
      break;
    }
    default:
      break;
  }
  (void)capture_.mouse_hook(message);
}

void X11InputHook::on_key(const void* raw_pointer, bool press) {
  const auto* raw = static_cast<const XIRawEvent*>(raw_pointer);
  if (origin_of(device(raw->sourceid)) == InputOrigin::injected) return;
  if (raw->detail < static_cast<int>(kXKeycodeOffset)) return;
  if (press) {
    // Under the grab this press also comes as a core event, which is not a repeat.
    held_[raw->detail] = grabbed_.load();
  } else {
    held_.erase(raw->detail);
  }
  deliver_key(raw->detail, press);
}

void X11InputHook::on_core_key_press(unsigned int keycode) {
  // Raw events have no repeats; the grab's core events have them. A core press of a key the
  // user holds is a repeat, unless it is the twin of a press made under the grab.
  const auto held = held_.find(static_cast<int>(keycode));
  if (held == held_.end()) return;
  if (held->second) {
    held->second = false;
    return;
  }
  deliver_key(static_cast<int>(keycode), true);
}

void X11InputHook::deliver_key(int keycode, bool press) {
  if (keycode < static_cast<int>(kXKeycodeOffset)) return;
  const auto scan = evdev_to_scan_code(static_cast<uint32_t>(keycode) - kXKeycodeOffset);
  // A key without a scan code can be neither remembered nor sent; under a grab it is swallowed.
  if (!scan) return;
  (void)capture_.keyboard_hook(KeyMessage{scan->code, scan->extended,
                                          press ? KeyDirection::press : KeyDirection::release,
                                          InputOrigin::device});
}

void X11InputHook::check_grabs() {
  struct Wanted {
    bool controlling = false;
    Point parking;
  };
  const Wanted wanted = capture_.with_state([](const InputState* state) {
    return state ? Wanted{state->controlling, state->parking} : Wanted{};
  });
  if (wanted.controlling == grabbed_.load()) return;
  if (wanted.controlling) {
    // Control without the grabs: they were lost between two events. It ends rather than goes on
    // with input reaching local windows too.
    capture_.give_back();
  } else {
    release_grabs();
  }
}

bool X11InputHook::grab(Point parking) {
  Display* display = connection_.display();
  const Window window = window_;
  // The window lies on the screen even when the parking point does not, or it cannot hold the
  // pointer.
  const int x = std::clamp(parking.x, 0, std::max(connection_.screen_width() - 1, 0));
  const int y = std::clamp(parking.y, 0, std::max(connection_.screen_height() - 1, 0));
  XMoveWindow(display, window, x, y);
  XMapRaised(display, window);
  confined_at_ = Point{x, y};
  if (!confine()) {
    // Another client holds a grab (an open menu, a locker).
    XUnmapWindow(display, window);
    XFlush(display);
    return false;
  }
  grab_serial_ = NextRequest(display);
  if (XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
      GrabSuccess) {
    XUngrabPointer(display, CurrentTime);
    XUnmapWindow(display, window);
    XFlush(display);
    return false;
  }
  XSync(display, False);
  rest_x_ = rest_y_ = 0;
  grabbed_.store(true);
  return true;
}

bool X11InputHook::confine() {
  // No core pointer events are asked for: movement comes from the raw events. The window is its
  // own confinement, so the pointer stays on the parking point while the grab lasts.
  return XGrabPointer(connection_.display(), window_, False, 0, GrabModeAsync, GrabModeAsync,
                      window_, None, CurrentTime) == GrabSuccess;
}

void X11InputHook::release_grabs() {
  if (!grabbed_.load()) return;
  Display* display = connection_.display();
  XUngrabKeyboard(display, CurrentTime);
  XUngrabPointer(display, CurrentTime);
  XUnmapWindow(display, window_);
  XSync(display, False);
  grabbed_.store(false);
}

Result<std::unique_ptr<X11CaptureDesktop>> X11CaptureDesktop::create(
    const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<X11CaptureDesktop>(new X11CaptureDesktop(std::move(*connection)));
}

Rect X11CaptureDesktop::primary_monitor() {
  std::lock_guard lock(mutex_);
  return query_primary_monitor(connection_);
}

std::vector<Rect> X11CaptureDesktop::monitors() {
  std::lock_guard lock(mutex_);
  std::vector<Rect> rects;
  for (const NumberedMonitor& monitor : query_monitors(connection_)) rects.push_back(monitor.rect);
  return rects;
}

Rect X11CaptureDesktop::virtual_screen() {
  std::lock_guard lock(mutex_);
  return Rect{0, 0, connection_.screen_width(), connection_.screen_height()};
}

std::optional<Point> X11CaptureDesktop::cursor_position() {
  std::lock_guard lock(mutex_);
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(connection_.display(), connection_.root(), &root_return, &child, &root_x,
                     &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;
  }
  return Point{root_x, root_y};
}

bool X11CaptureDesktop::ctrl_held() {
  std::lock_guard lock(mutex_);
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  XQueryPointer(connection_.display(), connection_.root(), &root_return, &child, &root_x, &root_y,
                &win_x, &win_y, &mask);
  return (mask & ControlMask) != 0;
}

}  // namespace tovra
