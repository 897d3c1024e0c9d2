// The value types that travel inside control messages and the settings file: connection roles,
// screen edges, monitor rectangles, clipboard items, phone-screen choices, link-measurement
// results and input events, with their JSON forms. Plain values, safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/json_record.h"

namespace tovra {

using json::Absent;
using json::field;
using json::Omit;
using json::Shown;

// What a connection is for, announced in its Hello.
enum class Role : uint8_t {
  Daemon,
  Transfer,
  Pair,
  Probe,
  Stream,
  Clipboard,
  Drop,
  Mirror,
  Audio,
  Desk
};

// One side of a screen.
enum class Edge : uint8_t { left, right, top, bottom };

// How the pointer passes a linked edge: on the sixth push against it, at the first touch, or only
// with Ctrl held.
enum class PassMode : uint8_t { push, touch, ctrl };

enum class LinkKind : uint8_t { Wired, Wifi, Local, Unknown };

std::string_view role_name(Role role);
std::string_view edge_name(Edge edge);
std::string_view pass_mode_name(PassMode mode);
Edge opposite(Edge edge);

// One monitor in pixels of its computer's virtual desktop.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;

  // Right and bottom edges, computed without overflow.
  int64_t right() const { return int64_t{x} + w; }
  int64_t bottom() const { return int64_t{y} + h; }

  static constexpr std::string_view type_name = "Rect";
  static constexpr auto fields() {
    return std::tuple{field("x", &Rect::x), field("y", &Rect::y), field("w", &Rect::w),
                      field("h", &Rect::h)};
  }
  bool operator==(const Rect&) const = default;
};

// One item of a clipboard or drag set.
struct ClipItem {
  std::string name;
  uint64_t size = 0;

  static constexpr std::string_view type_name = "ClipItem";
  static constexpr auto fields() {
    return std::tuple{field("name", &ClipItem::name), field("size", &ClipItem::size)};
  }
  bool operator==(const ClipItem&) const = default;
};

// Where one phone's mirrored screen is shown: which computer, which monitor (none: nowhere), and
// when the choice last changed (Unix milliseconds).
struct PhoneScreen {
  std::string computer;
  std::optional<uint32_t> monitor;
  uint64_t at = 0;

  static constexpr std::string_view type_name = "PhoneScreen";
  static constexpr auto fields() {
    return std::tuple{field("computer", &PhoneScreen::computer),
                      field("monitor", &PhoneScreen::monitor, Absent::defaulted_in_object),
                      field("at", &PhoneScreen::at, Absent::defaulted)};
  }
  bool operator==(const PhoneScreen&) const = default;
};

// What the measurement responder received of one packet train.
struct TrainStats {
  uint32_t received = 0;
  double span_ms = 0;
  double jitter_ms = 0;
  double max_gap_ms = 0;

  static constexpr std::string_view type_name = "TrainStats";
  static constexpr auto fields() {
    return std::tuple{field("received", &TrainStats::received, Absent::defaulted),
                      field("span_ms", &TrainStats::span_ms, Absent::defaulted),
                      field("jitter_ms", &TrainStats::jitter_ms, Absent::defaulted),
                      field("max_gap_ms", &TrainStats::max_gap_ms, Absent::defaulted)};
  }
  bool operator==(const TrainStats&) const = default;
};

// The network link at one end of a measurement connection.
struct LinkInfo {
  LinkKind kind = LinkKind::Unknown;
  std::optional<uint32_t> band_mhz;
  std::optional<uint32_t> channel;
  std::optional<uint32_t> width_mhz;
  std::optional<int32_t> rssi_dbm;
  std::optional<uint32_t> rate_mbps;

  static constexpr std::string_view type_name = "LinkInfo";
  static constexpr auto fields() {
    return std::tuple{field("kind", &LinkInfo::kind, Absent::defaulted),
                      field("band_mhz", &LinkInfo::band_mhz, Absent::defaulted),
                      field("channel", &LinkInfo::channel, Absent::defaulted),
                      field("width_mhz", &LinkInfo::width_mhz, Absent::defaulted),
                      field("rssi_dbm", &LinkInfo::rssi_dbm, Absent::defaulted),
                      field("rate_mbps", &LinkInfo::rate_mbps, Absent::defaulted)};
  }
  bool operator==(const LinkInfo&) const = default;
};

// The kinds of one input event. The first six travel between computers; DragOut, DragBackAsk and
// DragBackDrop pass only between local threads and refuse to be written.
namespace input_event {

struct Enter {
  double x = 0;
  double y = 0;
  static constexpr std::string_view type_name = "Enter";
  static constexpr auto fields() {
    return std::tuple{field("x", &Enter::x), field("y", &Enter::y)};
  }
  bool operator==(const Enter&) const = default;
};
struct Leave {
  static constexpr std::string_view type_name = "Leave";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Leave&) const = default;
};
struct Move {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  static constexpr std::string_view type_name = "Move";
  static constexpr auto fields() {
    return std::tuple{field("x", &Move::x), field("y", &Move::y), field("dx", &Move::dx),
                      field("dy", &Move::dy)};
  }
  bool operator==(const Move&) const = default;
};
struct Button {
  uint8_t button = 0;  // 0 left, 1 right, 2 middle
  bool down = false;
  static constexpr std::string_view type_name = "Button";
  static constexpr auto fields() {
    return std::tuple{field("button", &Button::button), field("down", &Button::down)};
  }
  bool operator==(const Button&) const = default;
};
struct Scroll {
  int32_t dx = 0;
  int32_t dy = 0;
  static constexpr std::string_view type_name = "Scroll";
  static constexpr auto fields() {
    return std::tuple{field("dx", &Scroll::dx), field("dy", &Scroll::dy)};
  }
  bool operator==(const Scroll&) const = default;
};
struct Key {
  uint8_t hid = 0;  // USB HID keyboard usage
  bool down = false;
  static constexpr std::string_view type_name = "Key";
  static constexpr auto fields() {
    return std::tuple{field("hid", &Key::hid), field("down", &Key::down)};
  }
  bool operator==(const Key&) const = default;
};
struct DragOut {
  std::vector<std::string> paths;
  static constexpr std::string_view type_name = "DragOut";
  static constexpr auto fields() { return std::tuple{field("paths", &DragOut::paths)}; }
  bool operator==(const DragOut&) const = default;
};
struct DragBackAsk {
  static constexpr std::string_view type_name = "DragBackAsk";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const DragBackAsk&) const = default;
};
struct DragBackDrop {
  static constexpr std::string_view type_name = "DragBackDrop";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const DragBackDrop&) const = default;
};

}  // namespace input_event

using InputEvent =
    std::variant<input_event::Enter, input_event::Leave, input_event::Move, input_event::Button,
                 input_event::Scroll, input_event::Key, input_event::DragOut,
                 input_event::DragBackAsk, input_event::DragBackDrop>;

// Appends the event's JSON form, or fails with the refusal text of a local-only kind and appends
// nothing.
[[nodiscard]] Status serialize_input_event(const InputEvent& event, std::string& out);
// Reads an event from a member value of a buffered message (errors without position).
[[nodiscard]] Result<InputEvent> deserialize_input_event(const json::Node& value);
// The event's debug text: Leave, Move { x: 1.0, y: 2.0, dx: 0.0, dy: 0.0 }.
std::string input_event_debug_text(const InputEvent& event);

// Read an Edge or a PassMode straight from JSON text, as the settings file holds them; errors carry
// " at line L column C".
[[nodiscard]] Result<Edge> deserialize_edge(std::string_view json_text);
[[nodiscard]] Result<PassMode> deserialize_pass_mode(std::string_view json_text);

// Numbers from peers are untrusted. These are the only ways to turn a peer's double into an
// integer:
// - drops the fraction and saturates at the bounds of int32; NaN gives 0.
int32_t saturating_i32(double value);
// - nothing for NaN or an infinity; otherwise the fraction dropped and the value clamped to
//   [min, max].
std::optional<int32_t> finite_clamped_i32(double value, int32_t min, int32_t max);

}  // namespace tovra

namespace tovra::json {

template <>
struct EnumNames<Role> {
  static constexpr std::array<std::string_view, 10> wire = {"Daemon", "Transfer",  "Pair", "Probe",
                                                            "Stream", "Clipboard", "Drop", "Mirror",
                                                            "Audio",  "Desk"};
  static constexpr auto debug = wire;
};

template <>
struct EnumNames<Edge> {
  static constexpr std::array<std::string_view, 4> wire = {"left", "right", "top", "bottom"};
  static constexpr std::array<std::string_view, 4> debug = {"Left", "Right", "Top", "Bottom"};
};

template <>
struct EnumNames<PassMode> {
  static constexpr std::array<std::string_view, 3> wire = {"push", "touch", "ctrl"};
  static constexpr std::array<std::string_view, 3> debug = {"Push", "Touch", "Ctrl"};
};

template <>
struct EnumNames<LinkKind> {
  static constexpr std::array<std::string_view, 4> wire = {"Wired", "Wifi", "Local", "Unknown"};
  static constexpr auto debug = wire;
  static constexpr LinkKind fallback = LinkKind::Unknown;
};

template <>
struct Codec<InputEvent> {
  static ReadResult read(const Context& context, const Node& node, InputEvent& out);
  static Status write(std::string& out, const InputEvent& event);
  static void debug(std::string& out, const InputEvent& event);
};

}  // namespace tovra::json
