// The Deroz Uzer bar: a small always-on-top overlay in the bottom-right corner of the primary
// monitor's work area listing the open desks after the program's mark; a click on a desk's chip
// switches to that desk's virtual desktop and raises its window. A thread of its own with its own
// display connection paints it; the supervisor hands it the list of open desks from any thread,
// and nothing it calls waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/overlay.h"
#include "desk/superhost.h"

namespace tovra::desk {

// The bar's row: the mark, then one chip per desk in the list's order, coloured by name.
std::vector<OverlayItem> bar_items(const std::vector<DeskStatus>& desks);

// Of the desk windows (window, title), the one of (name, number): its title ends with
// "monitor {number}" and holds the name; else the last that only ends so.
std::optional<unsigned long> find_desk_window(
    const std::vector<std::pair<unsigned long, std::string>>& windows, const std::string& name,
    uint32_t number);

class SuperHostBar {
 public:
  // The process's bar.
  static std::shared_ptr<SuperHostBar> instance();
  // Starts the bar's thread unless it runs; never waits for it.
  void start();
  // The open desks to show; an empty list hides the bar.
  void update(std::vector<DeskStatus> desks);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  SuperHostBar();
};

}  // namespace tovra::desk
