// In-memory stand-ins for the interfaces input capture and injection own: a desktop whose monitors,
// cursor and Ctrl key a test sets, a drop window and a cursor mover that record what they are
// asked, and an inject sink that records every synthetic action. Single test thread, except
// RecordingCursorMover, which the cursor-warp thread may drive while the test waits for it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "input/capture_platform.h"
#include "input/injector.h"

namespace tovra::fakes {

class FakeCaptureDesktop final : public CaptureDesktop {
 public:
  Rect primary{0, 0, 1920, 1080};
  std::vector<Rect> monitor_list{Rect{0, 0, 1920, 1080}};
  Rect whole_desktop{0, 0, 1920, 1080};
  std::optional<Point> cursor = Point{960, 540};
  bool ctrl = false;

  Rect primary_monitor() override { return primary; }
  std::vector<Rect> monitors() override { return monitor_list; }
  Rect virtual_screen() override { return whole_desktop; }
  std::optional<Point> cursor_position() override { return cursor; }
  bool ctrl_held() override { return ctrl; }
};

class FakeDropWindow final : public DropWindow {
 public:
  std::vector<Rect> shown;
  int hides = 0;
  int clears = 0;
  int drag_cancels = 0;
  int drag_escapes = 0;
  std::optional<std::vector<std::string>> dropped;

  void show(Rect area) override { shown.push_back(area); }
  void hide() override { ++hides; }
  void clear_dropped_paths() override {
    ++clears;
    dropped.reset();
  }
  std::optional<std::vector<std::string>> take_dropped_paths() override {
    return std::exchange(dropped, std::nullopt);
  }
  void start_drag_cancel() override { ++drag_cancels; }
  void start_drag_escape() override { ++drag_escapes; }
};

class RecordingCursorMover final : public CursorMover {
 public:
  struct Step {
    enum class Kind { warp, hide, show } kind;
    Point point{};
    bool operator==(const Step&) const = default;
  };
  void warp(Point point) override {
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::warp, point});
  }
  void set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    steps_.push_back({visible ? Step::Kind::show : Step::Kind::hide, {}});
  }
  std::vector<Step> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

// One synthetic action as the sink received it.
struct Moved {
  PointerPosition position;
  bool operator==(const Moved&) const = default;
};
struct Clicked {
  MouseButton button;
  KeyDirection direction;
  bool operator==(const Clicked&) const = default;
};
struct Wheeled {
  WheelAxis axis;
  int32_t delta;
  bool operator==(const Wheeled&) const = default;
};
struct Typed {
  ScanCode code;
  KeyDirection direction;
  bool operator==(const Typed&) const = default;
};
using Injected = std::variant<Moved, Clicked, Wheeled, Typed>;

std::string injected_text(const Injected& action);

class RecordingInjectSink final : public InjectSink {
 public:
  std::vector<Injected> actions;

  void move_pointer(PointerPosition position) override { actions.push_back(Moved{position}); }
  void button(MouseButton button, KeyDirection direction) override {
    actions.push_back(Clicked{button, direction});
  }
  void wheel(WheelAxis axis, int32_t delta) override { actions.push_back(Wheeled{axis, delta}); }
  void key(ScanCode code, KeyDirection direction) override {
    actions.push_back(Typed{code, direction});
  }

  // The keys and buttons pressed through this sink and not released, as a test sees them.
  std::vector<std::string> still_down() const;
  // A release for each of those, as a platform sink lets go of everything it holds.
  void release_all();
  std::vector<Injected> take() { return std::exchange(actions, {}); }
};

}  // namespace tovra::fakes
