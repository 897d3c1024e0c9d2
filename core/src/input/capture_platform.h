// The interfaces input capture owns and a platform layer implements: the mouse and key messages
// its hooks deliver, the desktop queries it makes, the drag border window it shows, and the
// cursor moves that the cursor-warp thread carries out. Which thread calls what is said with each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/geometry.h"
#include "input/injector.h"
#include "wire/wire_types.h"

namespace tovra {

// Whether input came from a device or was put in by a program (ours included, on either side).
// Injected input is never captured.
enum class InputOrigin : uint8_t { device, injected };

// What the hook does with a message: hand it on to the system, or keep the system from seeing it.
enum class HookVerdict : uint8_t { pass, swallow };

enum class MouseAction : uint8_t {
  move,
  left_down,
  left_up,
  right_down,
  right_up,
  middle_down,
  middle_up,
  wheel,             // vertical wheel; wheel_delta set
  horizontal_wheel,  // wheel_delta set
  other,             // extra buttons, double clicks
};

// One mouse message as the low-level hook sees it, in local virtual-desktop pixels.
struct MouseMessage {
  MouseAction action = MouseAction::move;
  Point point;
  int16_t wheel_delta = 0;  // signed, usually a multiple of 120
  InputOrigin origin = InputOrigin::device;
};

// One key message: the scan code as the hook reports it (the whole value; only 1..255 are keys),
// its extended flag and direction. Platform layers map their own key numbers onto scan codes.
struct KeyMessage {
  uint32_t scan_code = 0;
  bool extended = false;
  KeyDirection direction = KeyDirection::press;
  InputOrigin origin = InputOrigin::device;
};

// Desktop queries. Called with input capture's lock held, from the hook thread and from callers
// of apply_input_layout: implementations answer from the system at once and never block.
class CaptureDesktop {
 public:
  virtual ~CaptureDesktop() = default;
  // The primary monitor, in virtual-desktop pixels.
  virtual Rect primary_monitor() = 0;
  // The monitors in the system's order; may be empty.
  virtual std::vector<Rect> monitors() = 0;
  // The whole virtual desktop, used when no monitor is found.
  virtual Rect virtual_screen() = 0;
  // The cursor position now; none when it cannot be read.
  virtual std::optional<Point> cursor_position() = 0;
  // Whether a Ctrl key is held at this moment (the ctrl pass mode).
  virtual bool ctrl_held() = 0;
};

// The drag border window and the local drag, driven by the edge handling. Called with input
// capture's lock held from the hook thread: implementations hand the work to the window's own
// thread and return at once.
class DropWindow {
 public:
  virtual ~DropWindow() = default;
  virtual void show(Rect area) = 0;
  virtual void hide() = 0;
  // Forgets the file list captured by the window.
  virtual void clear_dropped_paths() = 0;
  // The file list dragged onto the window, taken away; none while nothing was dropped.
  virtual std::optional<std::vector<std::string>> take_dropped_paths() = 0;
  // Ends the local drag still in progress, on a thread of its own.
  virtual void start_drag_cancel() = 0;
  // Presses Escape, on a thread of its own, and leaves the button as it is: a drag source that
  // holds the pointer and the keyboard for its drag ends the drag and lets them go.
  virtual void start_drag_escape() = 0;
};

// What input capture asks of the cursor-warp thread. Parking also hides the cursor while another
// computer is controlled; placing and showing make it visible again.
struct CursorCommand {
  enum class Kind : uint8_t { park, place, show };
  Kind kind = Kind::show;
  Point point;
  bool operator==(const CursorCommand&) const = default;
};

// The platform's hold on the local pointer and keyboard while another computer is controlled.
// A crossing begins only once both are held: input typed into a screen locker or an open menu
// that holds them must stay here. Called by the mouse hook, on the hook thread, with input
// capture's lock held; implementations answer from the system at once.
class InputGrab {
 public:
  virtual ~InputGrab() = default;
  // Takes the pointer and the keyboard for a crossing, the pointer held at `parking`; false,
  // with nothing held, when another program holds either of them.
  virtual bool take(Point parking) = 0;
  // The edge was refused for that reason: called once for each stretch of moves against it.
  // Implementations say so outside input capture's lock.
  virtual void refused() = 0;
};

// The only mover of the local cursor; used by the cursor-warp thread alone.
class CursorMover {
 public:
  virtual ~CursorMover() = default;
  virtual void warp(Point point) = 0;
  virtual void set_visible(bool visible) = 0;
};

}  // namespace tovra
