// The core of input capture on the controlling computer: the state behind one lock, the
// installation of the layout, the start and end of control, and the hook entries that turn local
// mouse and key messages into InputEvents while another computer is controlled.
//
// Threads: the platform's hook thread calls mouse_hook and keyboard_hook; any thread may call
// apply_input_layout. All of them hold the one lock for their whole run and only compute, update
// the state and send on unbounded channels: events (to the input forwarding thread), cursor
// commands (to the cursor-warp thread, the only mover of the local cursor) and, when asked for,
// debug lines. Nothing here moves the cursor, sends on the network or logs.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/capture_platform.h"
#include "input/key_table.h"
#include "input/layout.h"
#include "kit/clock.h"
#include "kit/mpsc.h"
#include "wire/wire_types.h"

namespace tovra {

enum class DebugLines : bool { off, on };

struct CaptureOptions {
  DebugLines debug = DebugLines::off;           // on when TOVRA_DEBUG is present
  std::optional<std::string> mouse_scale_text;  // TOVRA_MOUSE_SCALE, when set
};

// The receiving ends that start hands over: the caller runs the forwarding thread on `events`,
// the cursor-warp thread on `cursor` and, when present, the debug forwarder on `debug`.
struct CaptureChannels {
  mpsc::Receiver<InputEvent> events;
  mpsc::Receiver<CursorCommand> cursor;
  std::optional<mpsc::Receiver<std::string>> debug;
};

// Local mouse buttons held while not controlling.
inline constexpr uint8_t kLeftBit = 1;
inline constexpr uint8_t kRightBit = 2;
inline constexpr uint8_t kMiddleBit = 4;

// Debug lines about the cursor are at most this frequent.
inline constexpr std::chrono::milliseconds kCursorDebugInterval{700};
// In the push pass mode, this many consecutive moves against the edge pass; the next one crosses.
inline constexpr uint32_t kPushMovesBeforeCrossing = 5;
// How long a drag's crossing waits for its source to let go of the pointer and the keyboard.
inline constexpr std::chrono::milliseconds kHeldDragWait{1500};

// Files a drag brought to the edge while its source held the pointer and the keyboard (file
// managers hold both for the whole drag): the local drag was ended with Escape, and the crossing
// waits, until `until`, for the grabs to come free.
struct HeldDragCrossing {
  std::vector<std::string> paths;
  PointF entry;
  Clock::Steady::time_point until;
};

struct InputState {
  std::optional<LayoutState> layout{};  // none while input is routed nowhere
  mpsc::Sender<InputEvent> events;
  mpsc::Sender<CursorCommand> cursor;
  std::optional<mpsc::Sender<std::string>> debug;
  std::optional<std::string> mouse_scale_text;
  Clock::Steady::time_point last_debug_at;
  std::set<KeyIdentity> held_keys{};  // keys held on this computer, seen while not controlling
  Point parking{};
  uint32_t edge_moves = 0;
  bool drag_out_sent = false;
  std::optional<HeldDragCrossing> held_drag{};
  bool grab_refused = false;  // the edge was refused for another program's grab, not yet left
  bool drop_window_shown = false;
  bool controlling = false;
  bool left_down_remote = false;
  bool drag_back_pending = false;
  bool ctrl_down = false;
  bool alt_down = false;
  PassMode mode = PassMode::push;
  Edge edge = Edge::right;
  uint8_t buttons = 0;
};

class InputCapture {
 public:
  // Borrows the desktop, the drop window and the clock; all must outlive the capture.
  InputCapture(CaptureDesktop& desktop, DropWindow& drop_window, Clock& clock);

  // Installs fresh state with new channels, replacing any earlier state, and hands over the
  // receiving ends. Until the first start, apply_input_layout does nothing and the hooks pass.
  [[nodiscard]] CaptureChannels start(CaptureOptions options);

  // Installs a layout, or clears it (no_target), ending control first when it was held, or when
  // the edge or the computer changes. Across the same edge to the same computer control goes on
  // where it was.
  void apply_input_layout(const InputLayout& layout);

  // Gives control back at once (Leave; the cursor stays parked and is shown): the platform lost
  // its grabs, the screen is being locked, the display went away. Any thread.
  void give_back();

  // Sets the grab every crossing must take first; none (the default) crosses without one. The
  // grab must outlive the capture or be unset first. Any thread.
  void set_grab(InputGrab* grab);

  // While a drag's crossing waits for its source to let go (see HeldDragCrossing): takes the grab
  // and crosses once it is free, or gives up, refused, once the wait is over. Whether one still
  // waits. Hook thread: the platform calls it after events and, while one waits, every few
  // milliseconds.
  bool retry_drag_crossing();

  // The hook entries; each returns what to do with the message.
  HookVerdict mouse_hook(const MouseMessage& message);
  HookVerdict keyboard_hook(const KeyMessage& message);

  // Runs `f` on the state under the lock; none before start.
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(state_ ? &*state_ : nullptr);
  }

 private:
  void begin_control(InputState& state, PointF entry);
  void end_control(InputState& state, std::optional<Point> return_point);
  HookVerdict edge_handling(InputState& state, const MouseMessage& message);
  HookVerdict edge_move(InputState& state, Point point);
  void cross_with_drag(InputState& state, std::vector<std::string> paths, PointF entry);
  bool retry_held_drag(InputState& state);
  // Whether the platform's grab, if any, is held for a crossing; says once why not.
  bool take_grab(InputState& state);
  HookVerdict control_handling(InputState& state, const MouseMessage& message);
  HookVerdict control_move(InputState& state, Point point);
  void debug_line(InputState& state, std::string line);

  CaptureDesktop& desktop_;
  DropWindow& drop_window_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<InputState> state_;
  InputGrab* grab_ = nullptr;  // guarded by mutex_
};

// Sends one event; when the receiving end is gone the event is dropped without a word.
void send_input_event(const InputState& state, InputEvent event);

}  // namespace tovra
