#include "input/x11_input.h"

#include "input/cursor_warp.h"
#include "kit/env.h"
#include "state/log.h"

namespace tovra {
namespace {

// Stands in when the cursor cannot be reached: the cursor-warp thread still drains its channel.
class NoCursor final : public CursorMover {
 public:
  void warp(Point) override {}
  void set_visible(bool) override {}
};

}  // namespace

X11InputOptions x11_input_options_from_env() {
  X11InputOptions options;
  options.capture.debug = env_present("TOVRA_DEBUG") ? DebugLines::on : DebugLines::off;
  options.capture.mouse_scale_text = env_text("TOVRA_MOUSE_SCALE");
  options.hook = x11_hook_options_from_env();
  options.status = [](std::string_view line) { status_line_str(line); };
  return options;
}

Result<std::unique_ptr<X11InputCapture>> X11InputCapture::start(X11InputOptions options,
                                                                Clock& clock) {
  auto desktop = X11CaptureDesktop::create(options.hook.display_name);
  if (!desktop) return std::unexpected(desktop.error().context("captura de teclado e mouse"));
  std::unique_ptr<X11InputCapture> input(new X11InputCapture());
  input->desktop_ = std::move(*desktop);
  input->capture_ = std::make_unique<InputCapture>(*input->desktop_, input->drop_window_, clock);
  CaptureChannels channels = input->capture_->start(std::move(options.capture));
  input->events_.emplace(std::move(channels.events));

  auto status = [&](std::string_view line) {
    if (options.status) options.status(line);
  };
  if (channels.debug) {
    input->debug_thread_ =
        std::thread([lines = std::move(*channels.debug), status_out = options.status]() mutable {
          run_debug_forwarder(lines, [&](std::string_view line) {
            if (status_out) status_out(line);
          });
        });
  }

  auto hook = X11InputHook::start(*input->capture_, options.hook);
  X11InputHook* hook_pointer = hook ? hook->get() : nullptr;
  auto mover = X11CursorMover::create(
      [hook_pointer] {
        if (hook_pointer) hook_pointer->sync_grabs();
      },
      options.hook.display_name);
  if (mover) input->mover_ = std::move(*mover);
  input->cursor_thread_ =
      std::thread([commands = std::move(channels.cursor), mover = input->mover_.get()]() mutable {
        NoCursor none;
        run_cursor_warp(commands, mover ? static_cast<CursorMover&>(*mover) : none);
      });

  if (hook) {
    input->hook_ = std::move(*hook);
    status("captura de teclado e mouse instalada");
  } else {
    status("não consegui instalar a captura de teclado e mouse");
    debug_line(hook.error().chain());
  }
  return input;
}

X11InputCapture::~X11InputCapture() {
  if (hook_) hook_->stop();
  // The state holds the senders of the cursor and debug channels: without it both threads end.
  capture_.reset();
  if (cursor_thread_.joinable()) cursor_thread_.join();
  if (debug_thread_.joinable()) debug_thread_.join();
}

}  // namespace tovra
