#include "daemon/x11_input_sharing.h"

#include <fmt/format.h>

#include "daemon/input_sharing.h"
#include "input/x11_inject.h"
#include "input/x11_input.h"
#include "input/x11_monitors.h"
#include "kit/env.h"
#include "state/log.h"

namespace tovra {

namespace {

bool have_display() {
  auto display = env_text("DISPLAY");
  return display && !display->empty();
}

std::optional<StartedCapture> start_x11_capture() {
  if (!have_display()) return std::nullopt;
  auto started = X11InputCapture::start(x11_input_options_from_env(), SystemClock::instance());
  if (!started) {
    status_line(fmt::format("não consegui instalar a captura de teclado e mouse: {}",
                            started.error().message()));
    return std::nullopt;
  }
  std::shared_ptr<X11InputCapture> capture = std::move(*started);
  auto events = capture->take_events();
  if (!events) return std::nullopt;
  return StartedCapture{
      std::move(*events),
      [capture](const InputLayout& layout) { capture->capture().apply_input_layout(layout); },
      capture};
}

std::optional<InjectionTarget> x11_injection() {
  if (!have_display()) return std::nullopt;
  auto sink = X11InjectSink::create();
  if (!sink) return std::nullopt;
  X11InjectSink* raw = sink->get();
  return InjectionTarget{std::move(*sink), [raw] { return raw->virtual_screen(); }};
}

}  // namespace

void use_x11_input_sharing(DaemonConfig& config) {
  config.services.input_monitors = []() -> std::optional<std::vector<Rect>> {
    if (!have_display()) return std::nullopt;
    return input_monitors();
  };
  config.services.monitor_numbers = [](const std::vector<Rect>& rects) {
    if (!have_display()) {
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
  InputSharing::install(std::make_shared<InputSharing>(std::move(platform)), config.services,
                        config.hooks);
}

}  // namespace tovra
