// The input-route refresh, the capture's start and the hooks' installation.
#include <algorithm>
#include <utility>

#include "daemon/input_sharing.h"
#include "daemon/liveness.h"
#include "input/forwarder.h"

namespace tovra {

namespace {

// What the refresh needs of the settings, copied under their lock.
struct RouteSettings {
  bool routing = false;
  bool corners = false;
  PassMode mode = PassMode::push;
  std::map<std::string, Placement> placement;
};

struct RouteTarget {
  DaemonSession session;
  Placement placement;
  std::vector<Rect> remote;
};

std::optional<RouteTarget> choose_target(DaemonState& state, const RouteSettings& settings) {
  if (!settings.routing) return std::nullopt;
  auto super_hosts = state.superhost_peers.copy();
  auto screens = state.peer_screens.copy();
  auto connections = state.connections.copy();
  // std::map keeps the ids in byte order.
  for (auto& [id, monitors] : screens) {
    if (super_hosts.contains(id)) continue;
    auto session = connections.find(id);
    auto placed = settings.placement.find(id);
    if (session == connections.end() || placed == settings.placement.end()) continue;
    // A computer that has gone silent is left out until it answers again.
    if (session_silent(state, session->second)) continue;
    return RouteTarget{session->second, placed->second, std::move(monitors)};
  }
  return std::nullopt;
}

}  // namespace

InputSharing::InputSharing(InputPlatform platform) : platform_(std::move(platform)) {}

// Marks the forwarding thread gone when it leaves, an exception out of a step included.
struct InputSharing::ForwarderLeaves {
  explicit ForwarderLeaves(InputSharing& sharing) : sharing(sharing) {}
  ForwarderLeaves(const ForwarderLeaves&) = delete;
  ForwarderLeaves& operator=(const ForwarderLeaves&) = delete;
  ~ForwarderLeaves() {
    {
      std::lock_guard lock(sharing.forwarder_mutex_);
      sharing.forwarder_running_ = false;
    }
    sharing.forwarder_left_.notify_all();
  }
  InputSharing& sharing;
};

void InputSharing::install(const std::shared_ptr<InputSharing>& sharing, DaemonServices& services,
                           DaemonStartHooks& hooks) {
  services.session_message = [sharing](SessionContext& session, const Msg& message) {
    sharing->session_message(session, message);
  };
  services.session_ended = [sharing](SessionContext& session) { sharing->session_ended(session); };
  services.end_silent_control = [sharing](const std::shared_ptr<DaemonState>& state,
                                          const DaemonSession& session) {
    return sharing->end_silent_control(*state, session);
  };
  services.refresh_input_layout = [sharing](const std::shared_ptr<DaemonState>& state) {
    sharing->refresh_input_layout(state);
  };
  services.clear_input_layout = [sharing] { sharing->clear_input_layout(); };
  hooks.start_input_forwarding = [sharing](const std::shared_ptr<DaemonState>& state) {
    (void)sharing->start_input_forwarding(state);
  };
}

void InputSharing::apply(const InputLayout& layout) {
  std::function<void(const InputLayout&)> apply;
  {
    std::lock_guard lock(capture_mutex_);
    apply = apply_;
  }
  // Before the capture starts there is nothing to install; once the program ends, nothing more.
  if (!apply) return;
  apply(closing_.load() ? InputLayout::none() : layout);
}

bool InputSharing::end_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  closing_.store(true);
  clear_input_layout();
  {
    std::unique_lock lock(control_mutex_);
    control_ended_.wait_until(lock, deadline, [&] { return !control_out_; });
  }
  // Nothing the forwarding thread uses may be gone before it has left: the process ends next.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return stop_input_forwarding(std::max(left, std::chrono::milliseconds(0)));
}

void InputSharing::clear_input_layout() {
  std::lock_guard lock(refresh_mutex_);
  apply(InputLayout::none());
}

void InputSharing::refresh_input_layout(const std::shared_ptr<DaemonState>& state) {
  // Choice, route and layout form one step: two refreshes at once could otherwise route input to
  // one computer with another's screens installed.
  std::lock_guard lock(refresh_mutex_);
  RouteSettings settings = state->settings.with_lock([](Settings& s) {
    return RouteSettings{s.input && !s.paused && !s.super_host, s.corners, s.mode, s.placement};
  });
  auto target = choose_target(*state, settings);

  const DaemonSession previous = routed_session_.lock();
  const bool target_changed = !target || previous != target->session;
  if (target_changed && !routed_session_.expired()) {
    // Control of the computer routed so far ends (its Leave is queued) before another is routed.
    apply(InputLayout::none());
  }

  if (!settings.routing && platform_.release_injected) {
    // Paused or switched off: what controlling peers hold here goes up now, not at their next
    // event.
    platform_.release_injected();
  }
  if (!target) {
    state->input_route.with_lock([](auto& route) { route.reset(); });
    routed_session_.reset();
    apply(InputLayout::none());
    return;
  }

  (void)start_input_forwarding(state);
  std::vector<Rect> remote = target->remote;
  if (remote.empty()) remote.push_back(Rect{0, 0, 1920, 1080});
  auto local = state->local_monitors.copy();
  if (!local) local = platform_.monitor_rects ? platform_.monitor_rects() : std::vector<Rect>{};
  std::optional<PlacementPosition> position;
  if (target->placement.x && target->placement.y) {
    position = PlacementPosition{*target->placement.x, *target->placement.y};
  }
  auto link = place_remote_screens(*local, remote, target->placement.edge, target->placement.offset,
                                   position);

  state->input_route.with_lock([&](auto& route) { route = target->session; });
  routed_session_ = target->session;
  apply(InputLayout{.link = link.value_or(EdgeLink{.kind = EdgeLinkKind::whole_edge}),
                    .corners = settings.corners,
                    .mode = settings.mode,
                    .edge = target->placement.edge,
                    .remote_monitors = std::move(remote),
                    .peer = target->session->peer_id()});
}

bool InputSharing::start_input_forwarding(const std::shared_ptr<DaemonState>& state) {
  return state->input_started.with_lock([&](bool& started) {
    if (started) return true;
    started = true;
    if (!platform_.start_capture) return false;
    auto capture = platform_.start_capture();
    if (!capture) return false;
    {
      std::lock_guard lock(capture_mutex_);
      apply_ = std::move(capture->apply);
      owner_ = std::move(capture->owner);
    }
    auto events = std::make_shared<mpsc::Receiver<InputEvent>>(std::move(capture->events));
    {
      std::lock_guard lock(forwarder_mutex_);
      forwarder_running_ = true;
    }
    bool spawned = state->services.spawn([self = shared_from_this(), state, events] {
      ForwarderLeaves leaves(*self);
      // GCC 12 at -O2 sees the members of the event's other alternatives as read uninitialised
      // when the event is moved on; only the alternative held is ever read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      run_input_forwarder(
          *events, [&](InputEvent event) { self->forward_input_event(*state, std::move(event)); });
#pragma GCC diagnostic pop
    });
    if (!spawned) {
      std::lock_guard lock(forwarder_mutex_);
      forwarder_running_ = false;
    }
    return spawned;
  });
}

bool InputSharing::stop_input_forwarding(std::chrono::milliseconds limit) {
  std::function<void(const InputLayout&)> apply;
  std::shared_ptr<void> owner;
  {
    std::lock_guard lock(capture_mutex_);
    apply = std::exchange(apply_, nullptr);
    owner = std::exchange(owner_, nullptr);
  }
  // The capture's last holders go here: its events end and the forwarding thread runs out.
  apply = nullptr;
  owner.reset();
  std::unique_lock lock(forwarder_mutex_);
  return forwarder_left_.wait_for(lock, limit, [&] { return !forwarder_running_; });
}

}  // namespace tovra
