// Drags across computers in the daemon: the session arms of the five drag messages, the Drop-role
// connection that brings a drag's set, the forwarding step's drag branches (files carried over the
// edge, a drag pulled back), and the threads that send a set, place a received one and move the
// originals to the Trash. The platform (the drag border window, the surface under a point, the
// cursor, the Trash) comes in through DragPlatform, so tests run it on fakes.
//
// Drags are numbered (DragRecords): the originals go to the Trash only on the DragPlaced of the
// drag they belong to, with their count, once its set went out whole (an answer read before that
// is applied with the delivery) and within a minute of it; a set placed for an older drag than a
// peer's newest is not answered.
//
// A drop is taken only from the computer that controls this screen (its Enter is the current one),
// for the drag it announced on the same session; a drag back lands only where this computer asked
// for it and its user let go here.
//
// Threads: the arms run on the sessions' threads, the drag branches on the forwarding thread, the
// Drop role on its connection's thread. Each part of the drag state has a lock of its own, held
// only for its copy in or out, never two at once and never while sending.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/role_handlers.h"
#include "daemon/session.h"
#include "daemon/state.h"
#include "dragdrop/drag_records.h"
#include "dragdrop/drag_target.h"
#include "dragdrop/drop_place.h"
#include "input/geometry.h"
#include "input/injector.h"
#include "kit/clock.h"
#include "transfer/set_folders.h"
#include "wire/msg.h"

namespace tovra {

struct DragPlatform {
  // The drag border window and the desktop under a point. Default: NoDragTarget.
  std::shared_ptr<DragTarget> target;
  // The system cursor now, in virtual-desktop pixels. Default: none.
  std::function<std::optional<Point>()> cursor_position;
  // Sends one original to the Trash. Default: trash_path.
  TrashFunction trash;
  // Where received drag sets are kept. Default: drag_set_folders().
  SetFolders* folders = nullptr;
  // The drag back's five seconds. Default: the system clock.
  const Clock* clock = nullptr;
  // Waits between two passes of the drag-back probe. Default: 30 ms.
  std::function<void()> probe_pause;
};

// A drag back asked for by the forwarding step (the user came back over the edge with the left
// button held) and, once the button went up here, where and when.
struct DragBackRequest {
  std::string peer_id;
  Clock::Steady::time_point asked;
  std::optional<PointF> point;
  std::optional<Clock::Steady::time_point> released;
};

class DragSharing : public std::enable_shared_from_this<DragSharing> {
 public:
  explicit DragSharing(DragPlatform platform);
  DragSharing(const DragSharing&) = delete;
  DragSharing& operator=(const DragSharing&) = delete;

  // Sets the daemon's hooks to this object: the drag messages of session_message (every other
  // message goes on to the arm installed before), take_drag_target, drag_cancel, the Drop role and
  // the state the forwarding step sends with; removes the drag sets an earlier run left. Call
  // after the input sharing is installed.
  static void install(const std::shared_ptr<DragSharing>& sharing, DaemonServices& services);

  // --- session arms (the session's thread) ---
  // Whether `message` is one of the five drag messages.
  static bool is_drag_message(const Msg& message);
  void session_message(SessionContext& session, const Msg& message);
  void on_drag_start(SessionContext& session, const msg::DragStart& message);
  void on_drag_drop(SessionContext& session);
  void on_drag_cancel(SessionContext& session);
  void on_drag_placed(SessionContext& session, const msg::DragPlaced& message);
  void on_drag_ask(SessionContext& session, InputInjector* injector);

  // --- forwarding step (the forwarding thread) ---
  // The drag branches of one local input event with the session input is routed to (or none):
  // true when the event was taken here and goes no further (DragOut, DragBackAsk, DragBackDrop,
  // the left-button release that drops an outgoing drag); false when it goes on to the wire
  // (a Leave cancels an outgoing drag first, an Enter forgets a drag back).
  bool forward(const DaemonSession& route, const InputEvent& event);

  // --- the Drop role (the connection's thread) ---
  // Receives one drag set into the private drag sets.
  [[nodiscard]] Result<std::vector<std::filesystem::path>> receive_set(RoleConnection& connection);
  // The set has arrived: kept for the pending drag of that peer (and placed once the drop point is
  // known, which may be now); a set that no drag of that peer awaits is deleted.
  void set_arrived(RoleConnection& connection, std::vector<std::filesystem::path> items);

  // --- operations (any thread) ---
  // Records the drag of `paths` to the channel's peer, announces it with DragStart and starts the
  // thread that sends the set on a Drop connection.
  void start_drag_send(const std::shared_ptr<DaemonState>& state, const DaemonSession& channel,
                       std::vector<std::filesystem::path> paths);
  // Starts placing the incoming drag once both its set and its drop point are there; exactly
  // once, whichever comes last.
  void start_drop_receive(const std::shared_ptr<DaemonState>& state);
  // Whether a drag on this screen was being handed over to `peer_id`; forgets it when so.
  bool take_drag_target(const std::string& peer_id);
  // Whether the peer is a computer with a place in the arrangement.
  static bool is_placed_computer(DaemonState& state, const std::string& peer_id);
  // Whether the peer holds this screen now (the Enter taken last was its own).
  static bool controls_this_screen(DaemonState& state, const std::string& peer_id);

  // For tests: the pending drag back, and whether an incoming drag is pending.
  std::optional<DragBackRequest> drag_back();
  bool incoming_pending();

 private:
  struct Incoming {
    uint64_t drag = 0;
    std::string peer_id;
    std::string peer_name;
    // The session that announced it; a drop comes only on that one.
    std::weak_ptr<SecureChannel> session;
    // A drag back this computer asked for: its point comes from the release here.
    bool asked_back = false;
    std::optional<PointF> point;  // set once the drop point is known (placed)
    std::optional<std::vector<std::filesystem::path>> set;
  };

  void remember_state(const std::shared_ptr<DaemonState>& state);
  void spawn(DaemonState& state, std::function<void()> body);
  void drag_sender(const std::shared_ptr<DaemonState>& state, const std::string& peer_id,
                   const std::vector<std::filesystem::path>& paths, uint64_t drag);
  std::optional<PointF> cursor();
  // Deletes received items and the drag-set folders they were in.
  void release_set(const std::vector<std::filesystem::path>& items);

  DragPlatform platform_;
  DragRecords records_;

  std::mutex incoming_mutex_;
  std::optional<Incoming> incoming_;
  std::mutex back_mutex_;
  std::optional<DragBackRequest> drag_back_;
  std::mutex back_target_mutex_;
  std::optional<std::string> drag_back_target_;
  // The peer an outgoing drag goes to; the forwarding thread's own.
  std::optional<std::string> drag_target_;
  std::mutex state_mutex_;
  std::weak_ptr<DaemonState> state_;
};

}  // namespace tovra
