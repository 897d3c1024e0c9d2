/*
 * Each paint builds a row of items and a matching list of actions, and the hit areas it leaves
 * behind turn later pointer events into an index in both. Events and expand open the island and
 * push its deadline out; tick closes it once the deadline has passed with the pointer away.
 * Painting also measures the desk window again, so the island takes its new place then.
 */
#include "desk/desk_island.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "desk/x11_desktops.h"

// Last: Xlib's macros (Status, None) would clash with the names above.
#include <X11/Xlib.h>

namespace tovra::desk {
namespace {

constexpr const char* kMonitorMarker = " · monitor ";
constexpr size_t kOtherDesks = 4;
constexpr auto kNearSpan = std::chrono::milliseconds(500);
constexpr auto kTouchSpan = std::chrono::milliseconds(800);
constexpr auto kKeepSpan = std::chrono::milliseconds(1200);
constexpr int kNear = 14;
constexpr int kBelowTop = 8;

}  // namespace

// The last marker counts, so a computer name that contains the marker itself stays whole. "Sala ·
// monitor 2" gives ("Sala", 2).
std::pair<std::string, uint32_t> split_desk_title(const std::string& desk_name) {
  const size_t at = desk_name.rfind(kMonitorMarker);
  if (at == std::string::npos) return {desk_name, 1};
  std::string_view rest(desk_name);
  rest.remove_prefix(at + std::string_view(kMonitorMarker).size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) {
    rest.remove_suffix(1);
  }
  // std::from_chars accepts no plus sign, so one is dropped first: "+3" reads as 3.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  uint32_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // The whole rest must be a number that fits 32 bits: "2x", an empty rest and 4294967296 all give
  // 1, while the name is still cut at the marker.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) number = 1;
  return {desk_name.substr(0, at), number};
}

std::pair<std::vector<OverlayItem>, std::vector<IslandAction>> island_items(
    const std::string& desk_name, std::vector<std::pair<unsigned long, std::string>> others) {
  // Sorted before the cut, so which four desks stay depends on their titles and not on the order
  // the windows were listed in.
  std::ranges::sort(others, {}, &std::pair<unsigned long, std::string>::second);
  if (others.size() > kOtherDesks) others.resize(kOtherDesks);
  const auto [name, number] = split_desk_title(desk_name);
  struct Chip {
    std::string name;
    uint32_t number;
    std::optional<unsigned long> window;  // none: this desk
  };
  std::vector<Chip> chips;
  std::vector<std::string> names;
  for (const auto& [window, rest] : others) {
    auto [other_name, other_number] = split_desk_title(rest);
    names.push_back(other_name);
    chips.push_back({other_name, other_number, window});
  }
  names.push_back(name);
  chips.push_back({name, number, std::nullopt});
  // The first sort compared text, which puts monitor 10 before monitor 2; this one compares the
  // numbers and also slots this desk in among the others.
  std::ranges::stable_sort(chips, [](const Chip& a, const Chip& b) {
    return std::tie(a.name, a.number) < std::tie(b.name, b.number);
  });
  // The two lists run in parallel: a click's hit index picks the action, so each item pushed needs
  // its action pushed at the same position.
  std::vector<OverlayItem> items{overlay_item::HomeButton{}};
  std::vector<IslandAction> actions{{IslandAction::Kind::home}};
  for (const Chip& chip : chips) {
    const bool self = !chip.window;
    items.push_back(
        overlay_item::DeskChip{chip.name, chip.number, peer_accent(names, chip.name), self, !self});
    actions.push_back(self ? IslandAction{IslandAction::Kind::keep}
                           : IslandAction{IslandAction::Kind::go_to_desk, *chip.window});
  }
  // GCC 12 at -O2 sees the strings of the variant's other alternatives as read uninitialised when
  // the item without text is moved in; only the alternative held is ever read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  items.push_back(overlay_item::CloseButton{});
#pragma GCC diagnostic pop
  actions.push_back({IslandAction::Kind::close});
  return {std::move(items), std::move(actions)};
}

DeskIsland::DeskIsland(Display* display, unsigned long desk_window, std::string desk_name,
                       Clock& clock)
    : display_(display),
      desk_(desk_window),
      desk_name_(std::move(desk_name)),
      clock_(clock),
      overlay_(display, "VantiroIlha", "Vantiro · ilha"),
      deadline_(clock.now()) {}

void DeskIsland::expand(Clock::Steady::duration span) {
  // The deadline only moves later: with 3 s left, a touch asking for 0.8 s shortens nothing. An
  // island already open is not painted again.
  deadline_ = std::max(deadline_, clock_.now() + span);
  if (expanded_) return;
  expanded_ = true;
  paint();
}

std::optional<IslandAction> DeskIsland::handle(const XEvent& event) {
  switch (event.type) {
    case Expose:
      overlay_.expose();
      return std::nullopt;
    case MotionNotify: {
      auto hit = hit_test(hits_, event.xmotion.x, event.xmotion.y);
      if (!expanded_) {
        hovered_ = hit;
        expand(kTouchSpan);
      } else if (hit != hovered_) {
        // Painting only when the hovered item changes spares a full redraw on every pointer
        // motion.
        hovered_ = hit;
        paint();
      }
      return std::nullopt;
    }
    case LeaveNotify:
      if (hovered_) {
        hovered_.reset();
        paint();
      }
      return std::nullopt;
    case ButtonRelease: {
      if (event.xbutton.button != Button1) return std::nullopt;
      auto hit = hit_test(hits_, event.xbutton.x, event.xbutton.y);
      if (!hit || *hit >= actions_.size()) return std::nullopt;
      // A copy, not a reference: expand may paint, and paint replaces actions_. That happens when
      // the collapsed label, whose action is keep, is clicked.
      const IslandAction action = actions_[*hit];
      if (action.kind == IslandAction::Kind::keep) expand(kKeepSpan);
      return action;
    }
    default:
      return std::nullopt;
  }
}

void DeskIsland::tick() {
  if (!expanded_) return;
  const auto now = clock_.now();
  Window root = 0;
  Window child = 0;
  int px = 0;
  int py = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &px, &py, &wx, &wy,
                    &mask)) {
    // The margin is 14 on the sides and below, 28 above. An island 200 wide at x 500 counts the
    // pointer as near from 486 to 713.
    const bool near = px >= x_ - kNear && px < x_ + width_ + kNear && py >= y_ - 2 * kNear &&
                      py < y_ + height_ + kNear;
    // Renewed on each tick while the pointer is near, so the island closes about half a second
    // after it leaves, unless a longer span is still running.
    if (near) deadline_ = std::max(deadline_, now + kNearSpan);
  }
  if (now < deadline_) return;
  expanded_ = false;
  hovered_.reset();
  paint();
}

void DeskIsland::paint() {
  std::vector<OverlayItem> items;
  if (expanded_) {
    std::vector<std::pair<unsigned long, std::string>> others;
    for (const DeskWindow& desk : list_desk_windows(display_)) {
      // island_items adds this desk itself, so listing it here too would show it twice.
      if (desk.window == desk_) continue;
      others.emplace_back(desk.window, desk_title_rest(desk.title));
    }
    auto [row, actions] = island_items(desk_name_, std::move(others));
    items = std::move(row);
    actions_ = std::move(actions);
  } else {
    const auto [name, number] = split_desk_title(desk_name_);
    items = {overlay_item::Label{name + " · " + std::to_string(number)}};
    actions_ = {{IslandAction::Kind::keep}};
  }
  const OverlayLayout layout = layout_overlay_items(items, pango_text_width);
  const OverlayFrame frame = render_overlay(items, layout, hovered_, 1.0);
  // Kept from the same paint as actions_, so that a hit index fits the actions on screen.
  hits_ = frame.hits;
  // Centred over the desk window, just below its top edge.
  XWindowAttributes attributes{};
  int dx = 0;
  int dy = 0;
  Window child = 0;
  if (XGetWindowAttributes(display_, desk_, &attributes)) {
    // The overlay is placed in root coordinates, which the window's own attributes do not give
    // when it sits inside another window.
    XTranslateCoordinates(display_, desk_, DefaultRootWindow(display_), 0, 0, &dx, &dy, &child);
  }
  width_ = frame.width;
  height_ = frame.height;
  // A desk at x 100, 1280 wide, with a frame 200 wide gives 100 + 540 = 640. tick measures
  // nearness against these stored values.
  x_ = dx + (attributes.width - frame.width) / 2;
  y_ = dy + kBelowTop;
  overlay_.show(frame, x_, y_);
}

}  // namespace tovra::desk
