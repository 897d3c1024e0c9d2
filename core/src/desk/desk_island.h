// The island over one desk window: a small overlay centred 8 units below the desk window's top
// edge. Collapsed it names the desk ("Sala · 1"); expanded it is a row of the home button (back
// to the first desktop), one chip per desk (this one highlighted, up to four others as numbered
// badges that go to their desks) and the close button. It opens when the desk gets the focus
// (3 s), when the pointer rests at the top centre of the desk (1.2 s) or touches it (0.8 s), and
// stays open while the pointer is on or near it. Lives on the desk window's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/overlay.h"
#include "desk/overlay_window.h"
#include "kit/clock.h"

union _XEvent;

namespace tovra::desk {

// A desk name "{computer} · monitor {n}" as (computer, n); the whole text and 1 without the
// marker, and 1 for a number that does not read.
std::pair<std::string, uint32_t> split_desk_title(const std::string& desk_name);

// What a click on the island asks of the desk.
struct IslandAction {
  enum class Kind { keep, home, go_to_desk, close } kind = Kind::keep;
  unsigned long desk = 0;  // go_to_desk
};

// The items of the expanded island, with what each does: the home button, the chips of this desk
// and of the others (the first four by title), the close button. `others` are (window, title
// rest) pairs.
std::pair<std::vector<OverlayItem>, std::vector<IslandAction>> island_items(
    const std::string& desk_name, std::vector<std::pair<unsigned long, std::string>> others);

class DeskIsland {
 public:
  DeskIsland(_XDisplay* display, unsigned long desk_window, std::string desk_name,
             Clock& clock = SystemClock::instance());

  unsigned long window() const { return overlay_.id(); }
  bool expanded() const { return expanded_; }
  // Opens for at least `span`.
  void expand(Clock::Steady::duration span);
  // An event of the island's own window; the action of a click.
  std::optional<IslandAction> handle(const _XEvent& event);
  // Called often by the loop: keeps the island open while the pointer is near, closes it after.
  void tick();
  void paint();

 private:
  _XDisplay* display_;
  unsigned long desk_;
  std::string desk_name_;
  Clock& clock_;
  OverlayWindow overlay_;
  bool expanded_ = false;
  Clock::Steady::time_point deadline_;
  std::optional<size_t> hovered_;
  std::vector<IslandAction> actions_;
  std::vector<HitRect> hits_;
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tovra::desk
