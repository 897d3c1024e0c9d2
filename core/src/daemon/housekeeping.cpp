#include "daemon/housekeeping.h"

#include <algorithm>

#include "daemon/dial.h"
#include "daemon/liveness.h"
#include "daemon/state.h"
#include "kit/env.h"
#include "state/event_bus.h"

namespace tovra {

void housekeeping_loop(std::shared_ptr<DaemonState> state) {
  while (true) {
    state->options.clock->sleep_for(state->options.housekeeping_interval);
    housekeeping_pass(state);
  }
}

namespace {

// Never waits on a peer: a session whose channel is busy (another thread is sending, or the peer
// reads nothing and its send buffer is full) is skipped in this pass. A peer that is frozen sends
// nothing either, so its own session's receive time-out ends it.
void keep_alive(DaemonState& state) {
  for (const DaemonSession& session : state.all_sessions()) {
    // The session's entry stays: its receive loop fails and does the clean-up.
    if (!try_send_msg(*session, msg::Ping{})) shutdown_channel(*session);
  }
}

void redial(const std::shared_ptr<DaemonState>& state) {
  auto ids = state->discovered.with_lock([](auto& map) {
    std::vector<std::string> out;
    for (auto& [id, record] : map) out.push_back(id);
    return out;
  });
  for (const auto& id : ids) dial_peer(state, id);
}

void refresh_monitors(DaemonState& state) {
  std::optional<std::vector<Rect>> fresh;
  if (!env_present("TOVRA_NO_INPUT")) {
    fresh = state.services.input_monitors();
    if (fresh && fresh->empty()) fresh.reset();
  }
  bool changed = state.local_monitors.with_lock([&](std::optional<std::vector<Rect>>& stored) {
    if (stored == fresh) return false;
    stored = fresh;
    return true;
  });
  if (!changed) return;
  if (fresh) {
    msg::Screen screen{static_cast<double>(fresh->front().w), static_cast<double>(fresh->front().h),
                       *fresh, state.services.monitor_numbers(*fresh)};
    // Each on a thread of its own: a peer that reads nothing delays neither the pass nor the
    // others.
    for (const DaemonSession& session : state.all_sessions()) {
      bool started = state.services.spawn([session, screen] { (void)send_msg(*session, screen); });
      if (!started) (void)try_send_msg(*session, screen);
    }
  }
  publish_event(ui_event::Changed{});
}

// Whether a layout refresh may now find a route: no route yet, sharing on, and a peer with known
// screens, outside Deroz Uzer, with an edge.
bool layout_worth_trying(DaemonState& state) {
  bool routed = state.input_route.with_lock([](auto& route) { return route.has_value(); });
  if (routed) return false;
  Settings settings = state.settings.copy();
  if (!settings.input || settings.paused || settings.super_host) return false;
  auto superhost = state.superhost_peers.copy();
  auto candidates = state.peer_screens.with_lock([&](auto& screens) {
    std::vector<std::string> ids;
    for (auto& [id, rects] : screens) {
      if (superhost.contains(id)) continue;
      if (settings.placement.contains(id) || state.default_edge) ids.push_back(id);
    }
    return ids;
  });
  // A silent computer is not routed to; its session's next message refreshes the route itself.
  return std::ranges::any_of(candidates,
                             [&](const std::string& id) { return !peer_silent(state, id); });
}

}  // namespace

void housekeeping_pass(const std::shared_ptr<DaemonState>& state) {
  keep_alive(*state);
  redial(state);
  refresh_monitors(*state);
  if (layout_worth_trying(*state)) state->services.refresh_input_layout(state);
}

}  // namespace tovra
