/*
 * Puts a swappable X side behind a capture core that is built once. Two wrappers, one for desktop
 * queries and one for the cursor, live as long as the object and hold the parts of the current
 * display, so the core and the cursor thread keep pointers that stay valid across a loss. start()
 * wires the core and its channels, tries bring_up() once, then hands the outcome to the supervisor
 * thread. From then on that thread alone alternates take_down() and bring_up(). Where both are
 * held, apply_mutex_ is taken before parts_mutex_.
 */
#include "input/x11_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "input/cursor_warp.h"
#include "kit/env.h"
#include "state/log.h"

namespace tovra {

// The desktop queries of the display of the moment; while the display is away, an empty desktop
// (no monitor, no cursor).
class X11InputCapture::Desktop final : public CaptureDesktop {
 public:
  void set(std::unique_ptr<X11CaptureDesktop> desktop) {
    std::lock_guard lock(mutex_);
    // The old desktop is destroyed with the mutex held, so no query can still be running on it.
    desktop_ = std::move(desktop);
  }
  bool lost() {
    std::lock_guard lock(mutex_);
    // An absent desktop counts as not lost; the same holds for the mover below.
    return desktop_ && desktop_->lost();
  }
  Rect primary_monitor() override {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->primary_monitor() : Rect{};
  }
  std::vector<Rect> monitors() override {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->monitors() : std::vector<Rect>{};
  }
  Rect virtual_screen() override {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->virtual_screen() : Rect{};
  }
  std::optional<Point> cursor_position() override {
    std::lock_guard lock(mutex_);
    return desktop_ ? desktop_->cursor_position() : std::nullopt;
  }
  bool ctrl_held() override {
    std::lock_guard lock(mutex_);
    return desktop_ && desktop_->ctrl_held();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<X11CaptureDesktop> desktop_;
};

// The cursor mover of the display of the moment; moves nothing while the display is away.
class X11InputCapture::Mover final : public CursorMover {
 public:
  void set(std::unique_ptr<X11CursorMover> mover) {
    std::lock_guard lock(mutex_);
    mover_ = std::move(mover);
  }
  // The lock covers only the read: the pointer is good until the next set(), which destroys the
  // mover.
  X11CursorMover* get() {
    std::lock_guard lock(mutex_);
    return mover_.get();
  }
  bool lost() {
    std::lock_guard lock(mutex_);
    return mover_ && mover_->lost();
  }
  void warp(Point point) override {
    std::lock_guard lock(mutex_);
    if (mover_) mover_->warp(point);
  }
  void set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    if (mover_) mover_->set_visible(visible);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<X11CursorMover> mover_;
};

X11InputOptions x11_input_options_from_env() {
  X11InputOptions options;
  options.capture.debug = env_present("TOVRA_DEBUG") ? DebugLines::on : DebugLines::off;
  options.capture.mouse_scale_text = env_text("TOVRA_MOUSE_SCALE");
  options.hook = x11_hook_options_from_env();
  options.status = [](std::string_view line) { status_line_str(line); };
  if (auto text = env_text("TOVRA_TEST_X_RETRY_MS")) {
    int value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be a positive number: "250" makes both waits 250 ms, so doubling stays
    // capped there, while "250ms", "0" or "-5" leave the defaults.
    if (error == std::errc{} && end == text->data() + text->size() && value > 0) {
      options.retry_first = options.retry_most = std::chrono::milliseconds(value);
    }
  }
  return options;
}

X11InputCapture::X11InputCapture(X11InputOptions options)
    : options_(std::move(options)),
      desktop_(std::make_unique<Desktop>()),
      mover_(std::make_unique<Mover>()) {}

void X11InputCapture::say(std::string_view line) {
  if (options_.status) options_.status(line);
}

Result<std::unique_ptr<X11InputCapture>> X11InputCapture::start(X11InputOptions options,
                                                                Clock& clock) {
  std::unique_ptr<X11InputCapture> input(new X11InputCapture(std::move(options)));
  // A hook without a status function of its own reports through the general one; this must precede
  // bring_up(), which passes the hook options on.
  if (!input->options_.hook.status) input->options_.hook.status = input->options_.status;
  DropWindow& drop_window =
      input->options_.drop_window ? *input->options_.drop_window : input->no_drop_window_;
  input->capture_ = std::make_unique<InputCapture>(*input->desktop_, drop_window, clock);
  CaptureChannels channels = input->capture_->start(input->options_.capture);
  input->events_.emplace(std::move(channels.events));

  if (channels.debug) {
    input->debug_thread_ = std::thread(
        [lines = std::move(*channels.debug), status_out = input->options_.status]() mutable {
          run_debug_forwarder(lines, [&](std::string_view line) {
            if (status_out) status_out(line);
          });
        });
  }
  // The thread owns the receiving end but borrows the mover wrapper, so the destructor joins it
  // before the members go.
  input->cursor_thread_ =
      std::thread([commands = std::move(channels.cursor), mover = input->mover_.get()]() mutable {
        run_cursor_warp(commands, *mover);
      });

  // A failure here is logged and not returned: the caller still gets a working object, and the
  // supervisor starts in its retry state.
  auto up = input->bring_up();
  if (!up) {
    input->say(fmt::format("não consegui instalar a captura de teclado e mouse: {}",
                           up.error().message()));
  }
  input->supervisor_ =
      std::thread([raw = input.get(), was_up = up.has_value()] { raw->supervise(was_up); });
  return input;
}

// Only a display that cannot be opened makes this fail. A missing hook or cursor mover still
// returns success, so the supervisor watches the connections and does not retry for that part
// alone.
Result<void> X11InputCapture::bring_up() {
  const std::string& name = options_.hook.display_name;
  auto desktop = X11CaptureDesktop::create(name);
  if (!desktop) return std::unexpected(desktop.error());
  auto hook = X11InputHook::start(*capture_, options_.hook);
  std::shared_ptr<X11InputHook> shared_hook;
  if (hook) shared_hook = std::move(*hook);
  // The hook thread lets go of its grabs before the cursor is shown again.
  auto mover = X11CursorMover::create(
      [weak = std::weak_ptr<X11InputHook>(shared_hook)] {
        if (auto held = weak.lock()) held->sync_grabs();
      },
      name);

  desktop_->set(std::move(*desktop));
  if (mover) mover_->set(std::move(*mover));
  {
    std::lock_guard lock(parts_mutex_);
    hook_ = shared_hook;
    up_ = true;
  }
  capture_->set_grab(shared_hook.get());
  {
    // The monitors of the display that came back, for the layout in force.
    std::lock_guard apply_lock(apply_mutex_);
    std::optional<InputLayout> layout;
    {
      // The layout is copied out so that parts_mutex_ is free again while the core installs it.
      std::lock_guard lock(parts_mutex_);
      layout = last_layout_;
    }
    if (layout) capture_->apply_input_layout(*layout);
  }

  if (shared_hook) {
    say("captura de teclado e mouse instalada");
  } else {
    say("não consegui instalar a captura de teclado e mouse");
    debug_line(hook.error().chain());
  }
  return {};
}

// Detaches the hook from the core before destroying it, so the core is not left with a dangling
// grab pointer. last_layout_ is kept for the next bring_up().
void X11InputCapture::take_down() {
  capture_->set_grab(nullptr);
  // Control ends: the controlled computer gets its Leave.
  capture_->give_back();
  std::shared_ptr<X11InputHook> hook;
  {
    std::lock_guard lock(parts_mutex_);
    hook = std::move(hook_);
    up_ = false;
  }
  // Stopped outside parts_mutex_, so hook() and display_up() do not wait for the hook thread to
  // end.
  if (hook) hook->stop();
  hook.reset();
  mover_->set(nullptr);
  desktop_->set(nullptr);
}

bool X11InputCapture::connections_lost() {
  std::shared_ptr<X11InputHook> hook;
  {
    std::lock_guard lock(parts_mutex_);
    hook = hook_;
  }
  return (hook && hook->lost()) || desktop_->lost() || mover_->lost();
}

// Waits between attempts run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms with the
// defaults, since 32000 is cut to retry_most. A loss starts the series again.
void X11InputCapture::supervise(bool up) {
  auto delay = options_.retry_first;
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    stop_wake_.wait_for(lock, up ? options_.watch_interval : delay);
    if (stopping_) break;
    // Unlocked during the work so the destructor can set stopping_ meanwhile. The loop tests it
    // again after relocking and before waiting, so a notification sent during the work is not
    // missed.
    lock.unlock();
    if (up) {
      if (connections_lost()) {
        take_down();
        say(kDisplayLostLine);
        up = false;
        delay = options_.retry_first;
      }
    } else if (bring_up()) {
      up = true;
      say(kDisplayBackLine);
    } else {
      delay = std::min(delay * 2, options_.retry_most);
    }
    lock.lock();
  }
}

// Works with the display away too: the core takes the layout at once, and bring_up() installs the
// recorded copy later.
void X11InputCapture::apply(const InputLayout& layout) {
  std::lock_guard apply_lock(apply_mutex_);
  {
    std::lock_guard lock(parts_mutex_);
    last_layout_ = layout;
  }
  capture_->apply_input_layout(layout);
}

X11InputHook* X11InputCapture::hook() {
  std::lock_guard lock(parts_mutex_);
  return hook_.get();
}

X11CursorMover* X11InputCapture::cursor() { return mover_->get(); }

bool X11InputCapture::display_up() {
  std::lock_guard lock(parts_mutex_);
  return up_;
}

X11InputCapture::~X11InputCapture() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  // Joined first, so nothing can bring the X side up again during the teardown below.
  if (supervisor_.joinable()) supervisor_.join();
  capture_->set_grab(nullptr);
  std::shared_ptr<X11InputHook> hook;
  {
    std::lock_guard lock(parts_mutex_);
    hook = std::move(hook_);
  }
  // The hook was started with a reference to the core, so it must stop before capture_ is reset.
  if (hook) hook->stop();
  // The state holds the senders of the cursor and debug channels: without it both threads end.
  capture_.reset();
  if (cursor_thread_.joinable()) cursor_thread_.join();
  if (debug_thread_.joinable()) debug_thread_.join();
}

}  // namespace tovra
