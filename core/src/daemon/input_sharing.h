// Input sharing in the daemon: the session arms through which two computers share screens,
// arrangement, input and clipboard text; the route refresh that picks the computer local input
// goes to and installs its layout; and the forwarding step that sends captured input there. The
// platform (capture, injection, monitor enumeration) comes in through InputPlatform, so tests run
// all of it on fakes.
//
// Threads: the arms run on each session's thread with that session's values; the route refresh
// and clear_input_layout run on any thread, one at a time under the refresh lock (which is taken
// before any part of the daemon state and never while another daemon lock is held); the
// forwarding step runs only on the forwarding thread; end_silent_control runs on the liveness
// thread and reaches a session's values only through their atomics and the platform's release.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/session.h"
#include "daemon/start.h"
#include "daemon/state.h"
#include "input/injector.h"
#include "input/layout.h"
#include "kit/clock.h"
#include "kit/mpsc.h"
#include "wire/msg.h"
#include "wire/wire_types.h"

namespace tovra {

// A capture that runs: its local input events and the way to install a layout into it.
struct StartedCapture {
  mpsc::Receiver<InputEvent> events;
  std::function<void(const InputLayout&)> apply;
  // Keeps the platform's capture alive for as long as the daemon uses it.
  std::shared_ptr<void> owner;
};

// Synthetic input for one session: a sink and the virtual desktop it places the pointer on.
struct InjectionTarget {
  std::unique_ptr<InjectSink> sink;
  std::function<Rect()> virtual_screen;
  // Lets go at once, from any thread, of every key and button pressed through this sink; called
  // only while the sink lives. None: only the session's own thread releases, at its next input.
  std::function<void()> release_now;
};

struct InputPlatform {
  // Starts the capture once; none when it cannot run at all. Default: none.
  std::function<std::optional<StartedCapture>()> start_capture;
  // A sink for one session's thread; none when input cannot be injected here. Default: none.
  std::function<std::optional<InjectionTarget>()> new_injection;
  // The local monitors enumerated now (used when the daemon keeps no list). Default: none.
  std::function<std::vector<Rect>()> monitor_rects;
  // Lets go at once of every key and button injected for controlling peers, from any thread:
  // input sharing was paused or switched off here. Default: nothing.
  std::function<void()> release_injected;
  // For the peers' change stamps. Default: the system clock.
  const Clock* clock = nullptr;
  // The drag branches of the forwarding step, with the routed session (or none): true when the
  // event was taken there and goes no further. Default: the local-only drag events are dropped.
  std::function<bool(const DaemonSession& route, const InputEvent& event)> drag_step;
};

// The injector replaying a session's controlled input; none before that session's first input.
InputInjector* session_injector(SessionContext& session);

// What a session keeps for the input it replays (the session's extras); defined with the arms.
struct SessionInput;

class InputSharing : public std::enable_shared_from_this<InputSharing> {
 public:
  // Made through std::make_shared: the forwarding thread holds the object.
  explicit InputSharing(InputPlatform platform);
  InputSharing(const InputSharing&) = delete;
  InputSharing& operator=(const InputSharing&) = delete;

  // Sets the daemon's hooks to this object's members: session_message, session_ended,
  // end_silent_control, refresh_input_layout, clear_input_layout and start_input_forwarding. The
  // object must outlive the daemon (the hooks hold it).
  static void install(const std::shared_ptr<InputSharing>& sharing, DaemonServices& services,
                      DaemonStartHooks& hooks);

  // --- session arms (the session's thread) ---
  void session_message(SessionContext& session, const Msg& message);
  void session_ended(SessionContext& session);
  void on_clipboard(SessionContext& session, const msg::Clipboard& message);
  void on_screen(SessionContext& session, const msg::Screen& message);
  void on_arrange(SessionContext& session, const msg::Arrange& message);
  // Input of a peer that controls this computer. A Leave from a peer that does not control it
  // says instead that the peer ended this computer's control of it (control_ended_there). Input
  // that comes for a control that ended here without the peer's Leave (end_silent_control) is
  // answered with a Leave, until the peer has been told.
  void on_input(SessionContext& session, const msg::Input& message);
  // The computer this one controls ended that control on its side: when the session's peer is the
  // one controlled now, control comes back here, the pointer and the keyboard to this computer's
  // own screen, with the reason on the status line.
  void control_ended_there(SessionContext& session);

  // The session has been silent for longer than the silence limit (the liveness check, any
  // thread). When its peer controls this computer, everything it holds here goes up now, the
  // control ends (the session's thread ends it in the injector at its next input, so that only a
  // new Enter is taken), the interface is told that control came back, and the peer is sent a
  // Leave when its link has room now (else at its next input); true then.
  bool end_silent_control(DaemonState& state, const DaemonSession& session);

  // --- route (any thread) ---
  // Picks the first connected, placed computer (in id order) that reported its screens and not
  // its Deroz Uzer, makes its session the route and installs its layout, all under the refresh
  // lock; with none, clears both. When the target changes, the layout is cleared first, so that
  // control of the old computer ends (its Leave is queued) before the new one is routed.
  void refresh_input_layout(const std::shared_ptr<DaemonState>& state);
  // Installs no layout: ends control in progress.
  void clear_input_layout();
  // Starts the capture and the forwarding thread the first time; true once they run.
  bool start_input_forwarding(const std::shared_ptr<DaemonState>& state);

  // Forwarding ends for good: the capture is let go, which ends its events, and this waits (at
  // most `limit`) until the forwarding thread has left; true once it has, or when it never ran.
  // Any thread but the forwarding thread.
  bool stop_input_forwarding(std::chrono::milliseconds limit);

  // The program ends: no layout is installed any more, control in progress ends, the forwarding
  // thread sends its Leave, then forwarding stops (stop_input_forwarding). Waits at most `limit`
  // in all; true once the forwarding thread has left (or never ran). Any thread but the
  // forwarding thread.
  bool end_for_exit(std::chrono::milliseconds limit);

  // --- forwarding (the forwarding thread) ---
  void forward_input_event(DaemonState& state, InputEvent event);

 private:
  void apply(const InputLayout& layout);
  // The session's input values, made (and listed for end_silent_control) at its first input.
  SessionInput& input_of(SessionContext& session);

  // The input values of the live sessions, for end_silent_control on another thread.
  std::mutex inputs_mutex_;
  std::map<std::weak_ptr<SecureChannel>, std::weak_ptr<SessionInput>, std::owner_less<>> inputs_;

  InputPlatform platform_;
  // One route refresh (or clear) at a time; guards routed_session_, the session last routed.
  std::mutex refresh_mutex_;
  std::weak_ptr<SecureChannel> routed_session_;
  // Guards apply_ and owner_, set once when the capture starts.
  std::mutex capture_mutex_;
  std::function<void(const InputLayout&)> apply_;
  std::shared_ptr<void> owner_;
  // The forwarding thread's own: the session that took the last Enter and has not had its Leave.
  DaemonSession entered_session_;
  // Whether an Enter went out without its Leave yet, for the exit; guarded by control_mutex_.
  std::mutex control_mutex_;
  std::condition_variable control_ended_;
  bool control_out_ = false;
  // Whether the forwarding thread runs; it says when it leaves through forwarder_left_.
  struct ForwarderLeaves;
  std::mutex forwarder_mutex_;
  std::condition_variable forwarder_left_;
  bool forwarder_running_ = false;
  // Set once the program ends: every layout applied from then on is none.
  std::atomic<bool> closing_{false};
};

// The peer's screens a Screen message describes: its monitors when there are any, else one
// rectangle at (0, 0) of w x h, each saturated to 32 bits (NaN gives 0).
std::vector<Rect> screen_monitors(const msg::Screen& message);

}  // namespace tovra
