// A drag target that records what it is asked: the areas shown, the hides, how often a local drag
// was ended, and the surface a test puts under every point. A test sets `dropped` to stand for the
// files a local drag brought onto the window. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dragdrop/drag_target.h"

namespace tovra::fakes {

class FakeDragTarget final : public DragTarget {
 public:
  void show(Rect area) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(area);
  }
  void hide() override {
    std::lock_guard lock(mutex_);
    ++hides_;
  }
  void clear_dropped_paths() override {
    std::lock_guard lock(mutex_);
    dropped_.reset();
  }
  std::optional<std::vector<std::string>> take_dropped_paths() override {
    std::lock_guard lock(mutex_);
    ++takes_;
    if (coming_ && takes_ >= drop_on_take_) dropped_ = std::exchange(coming_, std::nullopt);
    return std::exchange(dropped_, std::nullopt);
  }
  void start_drag_cancel() override { end_local_drag(); }
  void start_drag_escape() override {}
  DropSurface surface_at(Point point) override {
    std::lock_guard lock(mutex_);
    asked_points_.push_back(point);
    return surface_;
  }
  void end_local_drag() override {
    std::lock_guard lock(mutex_);
    ++ends_;
  }

  // A drag that brings `paths` onto the window: the next take finds them, or with `from_take` n
  // above 1, the n-th take from now (the takes before find nothing). A clear before the drag came
  // does not undo it.
  void set_dropped(std::vector<std::string> paths, int from_take = 1) {
    std::lock_guard lock(mutex_);
    coming_ = std::move(paths);
    drop_on_take_ = takes_ + from_take;
  }
  void set_surface(DropSurface surface) {
    std::lock_guard lock(mutex_);
    surface_ = surface;
  }
  std::vector<Rect> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  int hides() const {
    std::lock_guard lock(mutex_);
    return hides_;
  }
  int takes() const {
    std::lock_guard lock(mutex_);
    return takes_;
  }
  int ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::vector<Point> asked_points() const {
    std::lock_guard lock(mutex_);
    return asked_points_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Rect> shown_;
  int hides_ = 0;
  int takes_ = 0;
  int drop_on_take_ = 0;
  int ends_ = 0;
  std::optional<std::vector<std::string>> dropped_;
  std::optional<std::vector<std::string>> coming_;
  DropSurface surface_ = DropSurface::other;
  std::vector<Point> asked_points_;
};

}  // namespace tovra::fakes
