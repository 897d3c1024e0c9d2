/*
 * Carries file drags between two computers by joining events that arrive on different threads. An
 * outgoing drag is numbered, announced with DragStart on the session, and its files follow on a
 * separate Drop connection; the originals move once both the delivery and the peer's DragPlaced
 * are in, in either order. An incoming drag waits in `incoming_` until it has a drop point and a
 * received set, and whichever comes second starts the placement. Pulling a drag back adds an ask,
 * `drag_back_` on the asking side and `drag_back_target_` on the side that holds the files. Slow
 * work runs on spawned threads, so sessions and input forwarding don't wait for it.
 */
#include "daemon/drag_sharing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "clipboard/clip_content.h"
#include "clipboard/clip_set.h"
#include "daemon/dial.h"
#include "daemon/input_sharing.h"
#include "dragdrop/drag_probe.h"
#include "dragdrop/drag_set.h"
#include "dragdrop/drop_flow.h"
#include "state/device_list.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/panic.h"
#include "state/peers.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// How long a drag back waits for its set, counted from the ask and from the release.
constexpr auto kDragBackWindow = 5s;

// Rounds to the nearest pixel with halves away from zero (10.5 gives 11, -10.5 gives -11), then
// goes through saturating_i32, because a plain cast of a double outside the int range is
// undefined.
Point rounded(PointF point) {
  return Point{saturating_i32(std::round(point.x)), saturating_i32(std::round(point.y))};
}

std::vector<std::filesystem::path> to_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

// Fills in whatever the caller left empty, so the methods below use the platform parts without
// null checks. With the default cursor_position there is no cursor, so no drop point is ever
// recorded and no received set is placed.
DragSharing::DragSharing(DragPlatform platform) : platform_(std::move(platform)) {
  if (!platform_.target) platform_.target = std::make_shared<NoDragTarget>();
  if (!platform_.cursor_position) platform_.cursor_position = [] { return std::optional<Point>(); };
  if (!platform_.trash) platform_.trash = trash_path;
  if (platform_.folders == nullptr) platform_.folders = &drag_set_folders();
  if (platform_.clock == nullptr) platform_.clock = &SystemClock::instance();
  if (!platform_.probe_pause) platform_.probe_pause = [] { std::this_thread::sleep_for(30ms); };
}

// The hooks hold `sharing` by shared_ptr, so the object lives at least as long as they do. That
// ownership is also what shared_from_this needs in the methods that start threads.
void DragSharing::install(const std::shared_ptr<DragSharing>& sharing, DaemonServices& services) {
  // The drag sets an earlier run left (it ended before their drops) go now, not at the next drag.
  sharing->platform_.folders->sweep();
  // The earlier arm is copied out before the hook is replaced; the new lambda calls that copy for
  // messages that are not about drags, and may find it empty.
  auto next = services.session_message;
  services.session_message = [sharing, next](SessionContext& session, const Msg& message) {
    if (is_drag_message(message)) {
      sharing->session_message(session, message);
    } else if (next) {
      next(session, message);
    }
  };
  services.take_drag_target = [sharing](const std::shared_ptr<DaemonState>&,
                                        const std::string& peer_id) {
    return sharing->take_drag_target(peer_id);
  };
  services.drag_cancel = [target = sharing->platform_.target] { target->end_local_drag(); };
  services.roles.drop = [sharing](RoleConnection& connection) {
    return sharing->receive_set(connection);
  };
  services.roles.drop_arrived = [sharing](RoleConnection& connection,
                                          std::vector<std::filesystem::path> items) {
    sharing->set_arrived(connection, std::move(items));
  };
  // The route refresh runs before any input can be routed: the forwarding step's drags are sent
  // with the state it was given.
  auto refresh = services.refresh_input_layout;
  services.refresh_input_layout = [sharing, refresh](const std::shared_ptr<DaemonState>& state) {
    sharing->remember_state(state);
    if (refresh) refresh(state);
  };
}

bool DragSharing::is_drag_message(const Msg& message) {
  return std::holds_alternative<msg::DragStart>(message) ||
         std::holds_alternative<msg::DragDrop>(message) ||
         std::holds_alternative<msg::DragCancel>(message) ||
         std::holds_alternative<msg::DragPlaced>(message) ||
         std::holds_alternative<msg::DragAsk>(message);
}

// Remembers the state before dispatching, so that `forward`, which is given only a route, can
// later start threads with it.
void DragSharing::session_message(SessionContext& session, const Msg& message) {
  remember_state(session.state);
  if (const auto* start = std::get_if<msg::DragStart>(&message)) {
    on_drag_start(session, *start);
  } else if (std::holds_alternative<msg::DragDrop>(message)) {
    on_drag_drop(session);
  } else if (std::holds_alternative<msg::DragCancel>(message)) {
    on_drag_cancel(session);
  } else if (const auto* placed = std::get_if<msg::DragPlaced>(&message)) {
    on_drag_placed(session, *placed);
  } else if (std::holds_alternative<msg::DragAsk>(message)) {
    on_drag_ask(session, session_injector(session));
  }
}

// The os is copied out under its own lock, which is released before the settings lock is taken, so
// the two are never held together. A peer whose os is not known yet counts as not placed, and its
// DragStart is ignored.
bool DragSharing::is_placed_computer(DaemonState& state, const std::string& peer_id) {
  auto os = state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
    auto found = map.find(peer_id);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  if (!os || kind_of_os(*os) != PeerKind::computer) return false;
  return state.settings.with_lock([&](Settings& s) { return s.placement.contains(peer_id); });
}

bool DragSharing::controls_this_screen(DaemonState& state, const std::string& peer_id) {
  return state.control_source.with_lock(
      [&](const std::optional<ControlSource>& source) { return source && source->id == peer_id; });
}

// Decides whether the announced drag answers this computer's own ask, then makes it the pending
// one. An ask at 0 s, a release here at 2 s and a DragStart at 4 s give a drag that already has
// its drop point. A DragStart at exactly 5 s is past the window and is handled as an unasked drag.
void DragSharing::on_drag_start(SessionContext& session, const msg::DragStart& message) {
  if (!is_placed_computer(*session.state, session.peer_id)) return;
  // The drag back this computer asked this peer for; its drop point when the button already went
  // up here.
  std::optional<PointF> point;
  bool asked_back = false;
  const auto now = platform_.clock->now();
  {
    std::lock_guard lock(back_mutex_);
    if (drag_back_ && drag_back_->peer_id == session.peer_id &&
        now - drag_back_->asked < kDragBackWindow) {
      asked_back = true;
      // The request is consumed only when it already carries a drop point. Otherwise it stays,
      // because the DragBackDrop still to come has to find it.
      if (drag_back_->released && drag_back_->point &&
          now - *drag_back_->released < kDragBackWindow) {
        point = drag_back_->point;
        drag_back_.reset();
      }
    }
  }
  // A drag out comes from the computer about to take this screen (its Enter follows): not while
  // another computer holds it.
  if (!asked_back) {
    // No control source at all counts as free: the announcement may come before the peer's Enter
    // has made it the source.
    const bool held_by_other =
        session.state->control_source.with_lock([&](const std::optional<ControlSource>& source) {
          return source && source->id != session.peer_id;
        });
    if (held_by_other) return;
  }
  status_line(fmt::format("← {} está arrastando {} item(ns) para cá", session.peer_name,
                          message.items.size()));
  publish_event(
      ui_event::DragIncoming{session.peer_name, message.items.size(),
                             message.items.empty() ? std::string{} : message.items.front().name});

  // This number becomes the peer's newest incoming drag; start_drop_receive compares against it
  // before answering with DragPlaced.
  const uint64_t drag = records_.begin_incoming(session.peer_id);
  std::optional<std::vector<std::filesystem::path>> replaced;
  {
    std::lock_guard lock(incoming_mutex_);
    // The old set is only moved out here; its files are deleted after the lock is released, so
    // file work never holds up the other threads that need `incoming_`.
    if (incoming_ && incoming_->set) replaced = std::move(incoming_->set);
    incoming_ = Incoming{.drag = drag,
                         .peer_id = session.peer_id,
                         .peer_name = session.peer_name,
                         .session = session.channel,
                         .asked_back = asked_back,
                         .point = point,
                         .set = std::nullopt};
  }
  // The set of a drag that never got its drop point is never placed.
  if (replaced) release_set(*replaced);
  // The button is already up, so the notice ends at once. The set cannot be here yet, so it is
  // set_arrived that will start the placement.
  if (point) publish_event(ui_event::DragIncomingEnd{});
}

// Ends the notice first, even for a drop that is then refused, since the peer's drag is over
// either way.
void DragSharing::on_drag_drop(SessionContext& session) {
  publish_event(ui_event::DragIncomingEnd{});
  // Only the computer that controls this screen drops here, and only the drag it announced on
  // this session: the pointer it lets go of is its own.
  if (!session.entered || !controls_this_screen(*session.state, session.peer_id)) return;
  const auto point = cursor();
  {
    std::lock_guard lock(incoming_mutex_);
    // A drag that was asked back takes its point from the release on this computer, not from this
    // message. An expired session locks to null, which never equals the live channel, so a drag
    // announced on an earlier connection gets no point here.
    if (incoming_ && incoming_->peer_id == session.peer_id && !incoming_->asked_back &&
        incoming_->session.lock() == session.channel && point) {
      incoming_->point = point;
    }
  }
  // Safe to call even when no point was set above: it returns unless both the point and the set
  // are there.
  start_drop_receive(session.state);
}

// The message does not say which drag it means, so everything pending with this peer is dropped: a
// drag handed over from this screen, a sent drag, a drag back and an incoming one. A set that
// start_drop_receive has already taken out of `incoming_` is not touched, and its placement goes
// on.
void DragSharing::on_drag_cancel(SessionContext& session) {
  if (take_drag_target(session.peer_id)) {
    status_line(fmt::format("o arrasto para {} não foi concluído; os arquivos ficaram aqui",
                            session.peer_name));
    spawn(*session.state, [target = platform_.target] { target->end_local_drag(); });
  }
  // The drag this computer sent is over: no later answer moves its originals.
  records_.forget_outgoing(session.peer_id);
  {
    std::lock_guard lock(back_mutex_);
    // This is also how a refused ask ends: on_drag_ask replies with DragCancel when it finds
    // nothing to drag.
    if (drag_back_ && drag_back_->peer_id == session.peer_id) drag_back_.reset();
  }
  publish_event(ui_event::DragIncomingEnd{});
  std::optional<std::vector<std::filesystem::path>> received;
  {
    std::lock_guard lock(incoming_mutex_);
    if (incoming_ && incoming_->peer_id == session.peer_id) {
      received = std::move(incoming_->set);
      incoming_.reset();
    }
  }
  if (received) release_set(*received);
}

void DragSharing::on_drag_placed(SessionContext& session, const msg::DragPlaced& message) {
  auto placed = records_.take_placed(session.peer_id, message.count, platform_.clock->now());
  // Read before the sending thread saw its set delivered: that thread moves the originals.
  if (placed.noted) return;
  const bool held_here = take_drag_target(session.peer_id);
  if (auto& originals = placed.originals) {
    // Stays empty when no drag on this screen was being handed over to the peer, as with files
    // carried out over the edge; drop_completion then gets no drag to end.
    std::function<void()> end_held;
    if (held_here) end_held = [target = platform_.target] { target->end_local_drag(); };
    spawn(*session.state, [originals = std::move(*originals), name = session.peer_name,
                           end_held = std::move(end_held), trash = platform_.trash] {
      drop_completion(originals, name, end_held, trash);
    });
  } else if (held_here) {
    spawn(*session.state, [target = platform_.target] { target->end_local_drag(); });
  }
}

// Looks for a drag in progress under the cursor, and only while the peer's session has entered
// this screen and there is an injector to probe with. Finding nothing is answered with DragCancel,
// which clears the request on the asking side.
void DragSharing::on_drag_ask(SessionContext& session, InputInjector* injector) {
  std::optional<std::vector<std::string>> paths;
  if (session.entered && injector != nullptr) {
    paths = probe_local_drag(*platform_.target, *injector, platform_.cursor_position(),
                             platform_.probe_pause);
  }
  if (!paths || paths->empty()) {
    (void)send_msg(*session.channel, msg::DragCancel{});
    return;
  }
  status_line(
      fmt::format("→ arrastando {} item(ns) daqui para {}", paths->size(), session.peer_name));
  // The button stays down here for the drag; the next Leave must not release it.
  injector->forget_left_button();
  {
    // Set before the send starts, since a failed send or a quick DragPlaced looks here to learn
    // that a local drag must be ended.
    std::lock_guard lock(back_target_mutex_);
    drag_back_target_ = session.peer_id;
  }
  start_drag_send(session.state, session.channel, to_paths(*paths));
}

// The three drag events return true even when there is no route or nothing to do, so they never
// reach the wire. `drag_target_` needs no lock because only this thread uses it.
bool DragSharing::forward(const DaemonSession& route, const InputEvent& event) {
  if (const auto* out = std::get_if<input_event::DragOut>(&event)) {
    if (!route) return true;
    std::shared_ptr<DaemonState> shared;
    {
      std::lock_guard lock(state_mutex_);
      shared = state_.lock();
    }
    if (!shared) return true;
    // From here on, the next left-button release is turned into a DragDrop and a Leave into a
    // cancel, until one of them clears this.
    drag_target_ = route->peer_id();
    start_drag_send(shared, route, to_paths(out->paths));
    return true;
  }
  if (std::holds_alternative<input_event::DragBackAsk>(event)) {
    if (!route) return true;
    {
      std::lock_guard lock(back_mutex_);
      // Stored before the ask is sent, so that a DragStart coming straight back on the session's
      // thread finds the request.
      drag_back_ =
          DragBackRequest{route->peer_id(), platform_.clock->now(), std::nullopt, std::nullopt};
    }
    (void)send_msg(*route, msg::DragAsk{});
    return true;
  }
  if (std::holds_alternative<input_event::DragBackDrop>(event)) {
    std::optional<DragBackRequest> request;
    {
      std::lock_guard lock(back_mutex_);
      // Taking the request out makes a second release a no-op; it is put back below only if the
      // announcement is still awaited.
      request = std::exchange(drag_back_, std::nullopt);
    }
    if (!request) return true;
    const auto point = cursor();
    bool placed = false;
    if (point) {
      std::lock_guard lock(incoming_mutex_);
      // Only the drag announced in answer to this ask: not one the peer sent unasked before.
      if (incoming_ && !incoming_->point && incoming_->peer_id == request->peer_id &&
          incoming_->asked_back) {
        incoming_->point = point;
        placed = true;
      }
    }
    if (placed) {
      publish_event(ui_event::DragIncomingEnd{});
      std::shared_ptr<DaemonState> shared;
      {
        std::lock_guard lock(state_mutex_);
        shared = state_.lock();
      }
      if (shared) start_drop_receive(shared);
      return true;
    }
    // The set has not been announced yet: the DragStart that announces it within the window
    // takes this drop point.
    const auto now = platform_.clock->now();
    // Asked at 10 s and released at 12 s, the request is kept with its point; released at 15 s,
    // the difference is no longer under five seconds and the drag back is forgotten.
    if (point && (request->asked > now || now - request->asked < kDragBackWindow)) {
      request->point = point;
      request->released = now;
      std::lock_guard lock(back_mutex_);
      drag_back_ = std::move(*request);
    }
    return true;
  }

  if (route && drag_target_) {
    // The release is replaced by DragDrop rather than sent beside it: returning true keeps the
    // plain button-up from going further.
    if (const auto* button = std::get_if<input_event::Button>(&event);
        button && button->button == 0 && !button->down) {
      drag_target_.reset();
      (void)send_msg(*route, msg::DragDrop{});
      return true;
    }
    // Returns false so the Leave itself still goes out, after the DragCancel.
    if (std::holds_alternative<input_event::Leave>(event)) {
      drag_target_.reset();
      (void)send_msg(*route, msg::DragCancel{});
      return false;
    }
  }
  // The pointer is going over to the other computer again, so an older ask no longer holds; a late
  // DragStart for it is then treated as unasked.
  if (std::holds_alternative<input_event::Enter>(event)) {
    std::lock_guard lock(back_mutex_);
    drag_back_.reset();
  }
  return false;
}

Result<std::vector<std::filesystem::path>> DragSharing::receive_set(RoleConnection& connection) {
  remember_state(connection.state);
  return receive_drag_set(*connection.channel, *platform_.folders);
}

// Matches by peer alone, and the first set wins: a second one for the same pending drag is
// deleted. `items` is moved from only in the kept case, so the release below still sees the full
// list.
void DragSharing::set_arrived(RoleConnection& connection,
                              std::vector<std::filesystem::path> items) {
  bool kept = false;
  {
    std::lock_guard lock(incoming_mutex_);
    if (incoming_ && incoming_->peer_id == connection.peer_id && !incoming_->set) {
      incoming_->set = std::move(items);
      kept = true;
    }
  }
  if (!kept) {
    release_set(items);
    return;
  }
  start_drop_receive(connection.state);
}

// The order matters. The drag is recorded before it is announced, so an answer finds its record,
// and announced before the sending thread starts, because the receiving side deletes a set for
// which it has no pending drag.
void DragSharing::start_drag_send(const std::shared_ptr<DaemonState>& state,
                                  const DaemonSession& channel,
                                  std::vector<std::filesystem::path> paths) {
  const std::string peer_id = channel->peer_id();
  const uint64_t drag = records_.begin_outgoing(peer_id, paths);
  msg::DragStart start;
  for (const auto& path : paths) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A path whose size cannot be read is announced with size 0 instead of being left out, so
    // three paths still give three items.
    start.items.push_back(ClipItem{path.filename().string(), error ? 0 : size});
  }
  (void)send_msg(*channel, start);
  // The thread holds a reference to this object and its own copy of the paths, so it depends on
  // neither the caller nor the hooks staying alive.
  spawn(*state, [self = shared_from_this(), state, peer_id, paths = std::move(paths), drag] {
    self->drag_sender(state, peer_id, paths, drag);
  });
}

void DragSharing::drag_sender(const std::shared_ptr<DaemonState>& state, const std::string& peer_id,
                              const std::vector<std::filesystem::path>& paths, uint64_t drag) {
  const std::string name = peer_display_name(peer_id);
  const ClipContent content = clip::Files{paths};
  // Building the offer, connecting and sending are gathered into one status, so that any failure
  // among them reaches the same cleanup below.
  auto sent = [&]() -> Status {
    auto set = build_clip_offer(content);
    if (!set) return std::unexpected(set.error());
    auto channel = open_role_channel(state, peer_id, Role::Drop);
    if (!channel) return std::unexpected(channel.error());
    state->track_role_channel(peer_id, *channel);
    auto status = send_clip_set(**channel, *set, [] { return true; });
    shutdown_channel(**channel);
    return status;
  }();
  if (sent) {
    // Hands back the originals only if the peer's DragPlaced was noted before this point;
    // otherwise on_drag_placed moves them when it comes.
    auto placed = records_.outgoing_delivered(drag, platform_.clock->now());
    status_line(
        fmt::format("→ arquivos arrastados entregues a {} ({})", name, describe_clip(content)));
    // The DragPlaced already came while the set's answer was on its way.
    if (placed) {
      std::function<void()> end_held;
      if (take_drag_target(peer_id)) end_held = [this] { platform_.target->end_local_drag(); };
      drop_completion(*placed, name, end_held, platform_.trash);
    }
    return;
  }
  // A DragPlaced for a set that did not arrive moves nothing.
  (void)records_.outgoing_failed(drag);
  // A drag handed over from this screen ends here: nothing stays attached to the pointer.
  if (take_drag_target(peer_id)) platform_.target->end_local_drag();
  status_line(
      fmt::format("os arquivos arrastados não chegaram a {}: {}", name, sent.error().message()));
}

// Called after each event that may complete the drag. If the drop comes first, that call finds no
// set and returns, and the call from set_arrived goes on. Testing and emptying `incoming_` under
// one lock lets only one caller start the placement.
void DragSharing::start_drop_receive(const std::shared_ptr<DaemonState>& state) {
  std::optional<Incoming> ready;
  {
    std::lock_guard lock(incoming_mutex_);
    if (!incoming_ || !incoming_->point || !incoming_->set) return;
    ready = std::exchange(incoming_, std::nullopt);
  }
  // Uses the peer's session of this moment, not the one that announced the drag. Without a session
  // the files are still placed, but no answer is sent, so the peer is not told to move its
  // originals.
  DaemonSession source = state->session_of(ready->peer_id);
  spawn(*state, [self = shared_from_this(), ready = std::move(*ready), source] {
    // The folder comes from the point recorded at the release, so moving the cursor while the set
    // was still arriving does not change where the files land.
    const DropFolder folder =
        drop_target_folder(self->platform_.target->surface_at(rounded(*ready.point)));
    std::function<void(const Msg&)> answer;
    if (source) {
      answer = [&](const Msg& message) {
        // The answer of an older drag must not stand for the peer's newer one.
        if (self->records_.incoming_current(ready.peer_id, ready.drag)) {
          (void)send_msg(*source, message);
        }
      };
    }
    drop_receiver(*ready.set, ready.peer_name, folder, answer);
    // What could not be placed goes with its set folder.
    self->release_set(*ready.set);
  });
}

// Deletes the items, then gives up their folders, each once and only when it lies directly under
// the root. With root /r, the items /r/a/x, /r/a/y and /q/z lead to /r/a alone being abandoned.
void DragSharing::release_set(const std::vector<std::filesystem::path>& items) {
  delete_received_items(items);
  std::vector<std::filesystem::path> sets;
  for (const auto& item : items) {
    auto set = item.parent_path();
    if (set.parent_path() == platform_.folders->root() &&
        std::ranges::find(sets, set) == sets.end()) {
      sets.push_back(std::move(set));
    }
  }
  for (const auto& set : sets) platform_.folders->abandon(set);
}

// Compares and clears under one lock, so when a cancel, an answer and a failed send compete, just
// one of them gets true and ends the local drag. An empty target matches no peer.
bool DragSharing::take_drag_target(const std::string& peer_id) {
  std::lock_guard lock(back_target_mutex_);
  if (drag_back_target_ != peer_id) return false;
  drag_back_target_.reset();
  return true;
}

std::optional<DragBackRequest> DragSharing::drag_back() {
  std::lock_guard lock(back_mutex_);
  return drag_back_;
}

bool DragSharing::incoming_pending() {
  std::lock_guard lock(incoming_mutex_);
  return incoming_.has_value();
}

// Keeps the first state for as long as it lives and takes a new one only after it is gone. The
// weak reference means this object does not prolong the daemon state's life.
void DragSharing::remember_state(const std::shared_ptr<DaemonState>& state) {
  std::lock_guard lock(state_mutex_);
  if (state_.expired()) state_ = state;
}

void DragSharing::spawn(DaemonState& state, std::function<void()> body) {
  if (!state.services.spawn(std::move(body))) {
    report_panic("não consegui iniciar um thread do arrasto de arquivos");
  }
}

// Widens the pixel position to doubles, which hold any 32-bit integer exactly, so `rounded` later
// gives back the same pixel.
std::optional<PointF> DragSharing::cursor() {
  auto point = platform_.cursor_position();
  if (!point) return std::nullopt;
  return PointF{static_cast<double>(point->x), static_cast<double>(point->y)};
}

}  // namespace tovra
