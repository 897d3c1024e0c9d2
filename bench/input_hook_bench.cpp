// Mouse messages per second through the capture hook while another computer is controlled (lock,
// virtual cursor over four peer monitors, one queued Move), beside the least any hook must do in
// the same run: take a mutex and queue the same Move. Prints the ratio ours / reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "input/capture.h"
#include "rate_reporter.h"

namespace {

using namespace tovra;

class StillDesktop final : public CaptureDesktop {
 public:
  Rect primary_monitor() override { return {0, 0, 1920, 1080}; }
  std::vector<Rect> monitors() override { return {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}; }
  Rect virtual_screen() override { return {0, 0, 3840, 1080}; }
  std::optional<Point> cursor_position() override { return Point{960, 540}; }
  bool ctrl_held() override { return false; }
};

class NoDropWindow final : public DropWindow {
 public:
  void show(Rect) override {}
  void hide() override {}
  void clear_dropped_paths() override {}
  std::optional<std::vector<std::string>> take_dropped_paths() override { return {}; }
  void start_drag_cancel() override {}
  void start_drag_escape() override {}
};

constexpr int kDrainEvery = 1024;

void hook_control_move(benchmark::State& state) {
  StillDesktop desktop;
  NoDropWindow drop;
  ManualClock clock;
  InputCapture capture(desktop, drop, clock);
  CaptureChannels channels = capture.start({});
  InputLayout layout;
  layout.mode = PassMode::touch;
  layout.edge = Edge::right;
  layout.remote_monitors = {
      {0, 0, 2560, 1440}, {2560, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, {0, 1440, 1280, 1024}};
  capture.apply_input_layout(layout);
  (void)capture.mouse_hook({MouseAction::move, {3839, 540}, 0, InputOrigin::device});
  int step = 0;
  for (auto _ : state) {
    // Back and forth inside the peer's screens, never far enough to return.
    const int32_t dx = (step & 1) ? -3 : 3;
    auto verdict = capture.mouse_hook({MouseAction::move, {960 + dx, 541}, 0, InputOrigin::device});
    benchmark::DoNotOptimize(verdict);
    if (++step % kDrainEvery == 0) {
      while (channels.events.try_recv()) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void reference_lock_and_queue(benchmark::State& state) {
  auto [sender, receiver] = mpsc::channel<InputEvent>();
  std::mutex mutex;
  int step = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      sender.send(input_event::Move{100.0 + (step & 1), 541, 3, 1});
    }
    if (++step % kDrainEvery == 0) {
      while (receiver.try_recv()) {
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(hook_control_move);
BENCHMARK(reference_lock_and_queue);

}  // namespace

int main(int argc, char** argv) {
  return run_with_rates(argc, argv, [](const RateReporter& rates) {
    const double ours = rates.rate("hook_control_move");
    const double reference = rates.rate("reference_lock_and_queue");
    if (ours > 0 && reference > 0) {
      std::printf("control move through the hook %.0f/s, lock and queue %.0f/s, ratio %.2f\n", ours,
                  reference, ours / reference);
    }
  });
}
