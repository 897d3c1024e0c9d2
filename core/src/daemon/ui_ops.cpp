/*
 * Serves the local page: it gathers the state into one snapshot, parses the settings the page
 * sends back, and carries out its requests on peers. A settings change is merged in three ways,
 * from what the page read, what it wants and what is stored now, so that changes made meanwhile by
 * others survive. The merge and the save happen under the settings lock; status lines, messages to
 * peers and the layout refresh follow once it is released. Forgetting a peer ends its session
 * first and then removes its stored entries through that same merge.
 */
#include "daemon/ui_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "daemon/device_arms.h"
#include "daemon/dial.h"
#include "kit/json_tree.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

namespace {

// The os this computer reports of itself.
constexpr std::string_view kLocalOs = "linux";

// The stamp `at` is left out on purpose: two placements that differ by stamp alone count as the
// same place, which is how merge_changed tells a move from a newer stamp.
bool same_place(const Placement& a, const Placement& b) {
  return a.edge == b.edge && a.offset == b.offset && a.x == b.x && a.y == b.y;
}

bool same_screen(const PhoneScreen& a, const PhoneScreen& b) {
  return a.computer == b.computer && a.monitor == b.monitor;
}

// A placement fit to store: finite numbers, the offset along the edge within 0 to 1.
Status check_placement(const std::string& id, const Placement& placement) {
  auto finite = [](const std::optional<double>& value) { return !value || std::isfinite(*value); };
  // A NaN is neither below 0 nor above 1, so the range tests alone would let it through; the
  // finiteness test has to stand beside them. Both ends, 0 and 1, are accepted, and so are an
  // absent x or y.
  if (!std::isfinite(placement.offset) || placement.offset < 0 || placement.offset > 1 ||
      !finite(placement.x) || !finite(placement.y)) {
    return std::unexpected(Error(fmt::format("posição inválida para {}", peer_display_name(id))));
  }
  return {};
}

// Merges the entries of a map that the page changed into `next`: an entry the page added or moved
// is stamped with `now`, one it removed is removed, one whose stamp alone it changed to another
// stamp than 0 is taken as it stands; the others keep what `next` holds.
template <class Entry, class Moved>
void merge_changed(std::map<std::string, Entry>& next, const std::map<std::string, Entry>& read,
                   const std::map<std::string, Entry>& wanted, uint64_t now, Moved moved) {
  // The ids visited are those the page read or wants. An id found only in `next`, stored by
  // someone else after the page read, is not visited and so stays.
  std::set<std::string> ids;
  for (const auto& [id, entry] : read) ids.insert(id);
  for (const auto& [id, entry] : wanted) ids.insert(id);
  for (const std::string& id : ids) {
    auto before = read.find(id);
    auto after = wanted.find(id);
    if (after == wanted.end()) {
      next.erase(id);
      continue;
    }
    Entry entry = after->second;
    // Take an entry read with stamp 5. Sent back in the same place with stamp 5 or 0, it is
    // skipped and `next` keeps its own; in the same place with stamp 9, it is stored with 9; in
    // another place, it gets `now` whatever stamp was sent.
    if (before == read.end() || moved(before->second, entry)) {
      entry.at = now;
    } else if (entry.at == before->second.at || entry.at == 0) {
      continue;  // not touched on the page (a page may send no stamp)
    }
    next[id] = std::move(entry);
  }
}

// What one application of settings changed, for the announcements made after the lock.
struct Applied {
  std::optional<bool> super_host;  // the new value when it was switched
  bool phones_changed = false;
  std::map<std::string, Placement> arranged;  // placements that changed, by peer id
};

// all_sessions hands back copied handles, so no lock is held while sending, and a failed send to
// one peer does not keep the message from the others.
void send_to_all(DaemonState& state, const Msg& message) {
  for (const DaemonSession& session : state.all_sessions()) (void)send_msg(*session, message);
}

}  // namespace

// Each part is copied under its own lock, one after another, so the snapshot is not a single
// instant: a session listed as connected may have ended by the time its screens are read.
UiState status_snapshot(const std::shared_ptr<DaemonState>& state) {
  UiState ui;
  ui.id = state->local_id();
  ui.name = state->local_name();
  ui.os = kLocalOs;
  ui.settings = state->settings.copy();
  std::set<std::string> connected;
  for (const auto& [id, session] : state->connections.copy()) connected.insert(id);
  auto screens = state->peer_screens.copy();
  // Copying into the plain map keeps the discovery records alone; the places, session addresses
  // and unpaired list that DiscoveredDevices adds are cut off here.
  std::map<std::string, Found> discovered = state->discovered.copy();

  DeviceListInputs inputs;
  inputs.peers = load_peers();
  inputs.connected = std::move(connected);
  inputs.discovered = std::move(discovered);
  inputs.screens = std::move(screens);
  inputs.placement = ui.settings.placement;
  // Both lookups hold `state` by reference and take their lock at each call, so they must not
  // outlive this function.
  inputs.session_os = [&state](const std::string& id) {
    return state->peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
      auto found = map.find(id);
      if (found == map.end()) return std::nullopt;
      return found->second;
    });
  };
  inputs.monitor_numbers = [&state](const std::string& id) {
    return state->peer_monitor_numbers.with_lock([&](auto& map) {
      auto found = map.find(id);
      return found == map.end() ? std::vector<uint32_t>{} : found->second;
    });
  };
  ui.peers = device_list(inputs);

  auto local = state->local_monitors.copy();
  // An empty list still counts as controllable; only an absent one does not. In that case the
  // monitors are asked for again below, so the page can still draw them.
  ui.controllable = local.has_value();
  ui.monitors =
      local ? std::move(*local) : state->services.input_monitors().value_or(std::vector<Rect>{});
  ui.monitor_numbers = state->services.monitor_numbers(ui.monitors);

  auto mirrors = state->services.list_mirrors();
  for (PeerView& row : ui.peers) {
    row.mirroring = std::ranges::find(mirrors, row.id) != mirrors.end();
  }
  ui.capturing = state->input_started.copy();
  if (auto target = state->control_target.copy()) {
    ui.controlling = target->name;
    ui.controlling_id = target->id;
  }
  if (auto source = state->control_source.copy()) {
    ui.controlled_by = source->name;
    ui.controlled_by_id = source->id;
  }
  ui.last_clip = state->last_clip.copy();
  for (auto& [peer, monitor] : state->services.superhost_snapshot()) {
    ui.desks.push_back(DeskRow{std::move(peer), monitor});
  }
  for (auto& [peer, monitor] : state->services.superhost_closed()) {
    ui.desks_closed.push_back(DeskRow{std::move(peer), monitor});
  }
  for (const std::string& id : state->superhost_peers.copy()) {
    ui.super_hosts.push_back(peer_display_name(id));
  }
  return ui;
}

std::string ui_state_json(const UiState& ui) {
  std::string out;
  (void)json::write_value(out, ui);
  return out;
}

Result<Settings> parse_page_settings(std::string_view text) {
  size_t consumed = 0;
  auto tree = json::parse_value(text, consumed);
  if (!tree) return std::unexpected(tree.error().to_error());
  if (tree->kind != json::Kind::object) {
    return std::unexpected(Error("as configurações não são um objeto"));
  }
  // Names are checked in the order of Settings::fields(), and only the first one missing is
  // reported. Presence is the whole test here: a key with a null value passes, and parse_settings
  // then judges the values.
  std::optional<std::string> missing;
  std::apply(
      [&](const auto&... fields) {
        auto check = [&](std::string_view name) {
          if (missing || name == "super_host_audio") return;
          bool present = std::ranges::any_of(
              tree->members, [&](const json::Member& member) { return member.name == name; });
          if (!present) missing = std::string(name);
        };
        (check(fields.name), ...);
      },
      Settings::fields());
  if (missing) return std::unexpected(Error(fmt::format("missing field `{}`", *missing)));
  return parse_settings(text);
}

// `read` is the record the page started from and `wanted` the one it sends back. An error is
// returned only when nothing was stored; trouble after the save goes to the status line or is
// dropped.
Status apply_settings(const std::shared_ptr<DaemonState>& state, const Settings& read,
                      Settings wanted) {
  DaemonState& s = *state;
  // Done before anything is touched, so one unfit placement refuses the whole request.
  for (const auto& [id, placement] : wanted.placement) {
    if (auto checked = check_placement(id, placement); !checked) return checked;
  }
  const uint64_t now = s.options.clock->unix_millis();
  const bool super_host_asked = wanted.super_host != read.super_host;
  // Read before the lock: the sound settings belong to another file and another feature.
  const AudioSwitches audio_before =
      super_host_asked ? s.services.load_audio_settings() : AudioSwitches{};
  std::optional<AudioSwitches> audio_after;
  Applied applied;

  auto saved = s.settings.with_lock([&](Settings& stored) -> Status {
    if (auto unread = read_settings_if_unread(s, stored); !unread) return unread;
    // The changes go into a copy, so a failed save leaves the record in memory as it was.
    Settings next = stored;
    auto take = [&](auto member) {
      // With `paused` false in both `read` and `wanted` but true in the store, the page did not
      // touch it and true stays. Comparing `wanted` with the store instead would undo the other
      // change.
      if (wanted.*member != read.*member) next.*member = wanted.*member;
    };
    take(&Settings::input);
    take(&Settings::clipboard);
    take(&Settings::paused);
    take(&Settings::mode);
    take(&Settings::corners);
    take(&Settings::language);
    take(&Settings::welcomed);
    take(&Settings::translate_shortcuts);
    take(&Settings::super_host_audio);
    merge_changed(next.placement, read.placement, wanted.placement, now,
                  [](const Placement& a, const Placement& b) { return !same_place(a, b); });
    merge_changed(next.phone_screens, read.phone_screens, wanted.phone_screens, now,
                  [](const PhoneScreen& a, const PhoneScreen& b) { return !same_screen(a, b); });

    // The switch must differ both from what the page read and from what is stored, so asking for a
    // state already reached does not save the sound settings a second time.
    if (super_host_asked && wanted.super_host != stored.super_host) {
      next.super_host = wanted.super_host;
      AudioSwitches audio = audio_before;
      // Switching off puts back the two sound switches kept at switch-on, then forgets them. With
      // listen false and mute_source true beforehand, switching on keeps that pair and sets both
      // to true; switching off brings back false and true.
      if (!next.super_host) {
        if (next.super_host_audio) {
          audio.listen = next.super_host_audio->listen;
          audio.mute_source = next.super_host_audio->mute_source;
        }
        next.super_host_audio.reset();
      } else {
        // A pair already kept is not replaced, so it goes on holding the user's earlier choice.
        if (!next.super_host_audio) {
          next.super_host_audio = SuperHostAudio{audio.listen, audio.mute_source};
        }
        // `since` moves only when listening goes from off to on; if it was on already, its earlier
        // start stands.
        if (!audio.listen) audio.since = now;
        audio.listen = true;
        audio.mute_source = true;
      }
      audio_after = audio;
      applied.super_host = next.super_host;
    }

    if (auto written = save_settings(next); !written) {
      return std::unexpected(
          written.error().context("não consegui guardar as configurações; continuam as de antes"));
    }
    // The comparisons with the old record must come before the move into `stored` below. The loop
    // walks `next`, so a removed placement is not among those announced.
    applied.phones_changed = next.phone_screens != stored.phone_screens;
    for (const auto& [id, placement] : next.placement) {
      auto old = stored.placement.find(id);
      if (old == stored.placement.end() || !same_place(old->second, placement) ||
          old->second.at != placement.at) {
        applied.arranged[id] = placement;
      }
    }
    stored = std::move(next);
    return {};
  });
  if (!saved) return saved;

  if (audio_after) {
    // The settings are already saved by now, so a failure here is told on the status line and does
    // not fail the call.
    if (auto written = s.services.save_audio_settings(*audio_after); !written) {
      status_line(
          fmt::format("não consegui ajustar o som do Deroz Uzer: {}", written.error().message()));
    }
  }
  if (applied.super_host) {
    status_line(*applied.super_host ? "Deroz Uzer ligado" : "Deroz Uzer desligado");
    s.services.superhost_switch(*applied.super_host);
    send_to_all(s, msg::SuperHost{*applied.super_host});
  }
  if (applied.phones_changed) broadcast_phone_screens(state);
  if (!applied.arranged.empty()) {
    // Only peers with a live session are told here. The connections are copied first, so that
    // their lock is not held while sending.
    for (const auto& [id, session] : s.connections.copy()) {
      auto placement = applied.arranged.find(id);
      if (placement == applied.arranged.end()) continue;
      // The peer sees the shared border from its own side, hence the opposite edge; the stamp goes
      // along unchanged.
      const Placement& p = placement->second;
      (void)send_msg(*session, msg::Arrange{opposite(p.edge), p.offset, p.x, p.y, p.at});
    }
  }
  s.services.refresh_input_layout(state);
  publish_event(ui_event::Changed{});
  return {};
}

// When the peer cannot be removed from the stored list, the call returns at once and its session
// stays up.
Status forget_peer(const std::shared_ptr<DaemonState>& state, const std::string& id) {
  DaemonState& s = *state;
  if (auto removed = remove_peer(id); !removed) return removed;

  // The session's own clean-up finds itself unregistered, so what the peer contributed to the
  // state goes here, together with the registration.
  DaemonSession session;
  bool control_returned = false;
  // The connections lock is held over the whole clean-up, so a new session of the same peer cannot
  // register halfway and lose what it has just stored. The other parts are taken inside it one at
  // a time, as the lock rule demands.
  s.connections.with_lock([&](auto& map) {
    auto found = map.find(id);
    if (found == map.end()) return;
    session = found->second;
    map.erase(found);
    s.discovered.with_lock([&](DiscoveredDevices& devices) { devices.session_addrs.erase(id); });
    s.peer_screens.with_lock([&](auto& m) { m.erase(id); });
    s.peer_monitor_numbers.with_lock([&](auto& m) { m.erase(id); });
    s.peer_os.with_lock([&](auto& m) { m.erase(id); });
    s.superhost_peers.with_lock([&](auto& set) { set.erase(id); });
    // Control is given back only if this peer was the one holding it; the event waits until the
    // locks are released.
    s.control_source.with_lock([&](std::optional<ControlSource>& source) {
      if (source && source->id == id) {
        source.reset();
        control_returned = true;
      }
    });
  });
  if (session) {
    shutdown_channel(*session);
    if (s.services.take_drag_target(state, id)) {
      // The task gets its own copy of the function, so it does not depend on the state still being
      // there when it runs.
      s.services.spawn([cancel = s.services.drag_cancel] { cancel(); });
    }
  }
  s.services.close_mirror(id);
  s.services.superhost_peer_gone(id);
  s.services.end_peer_connections(id);
  state->end_role_channels(id);
  if (control_returned) publish_event(ui_event::ControlReturned{});

  Settings read = s.settings.copy();
  Settings wanted = read;
  // Adding the two counts runs both erases; with `||` a removed placement would leave the phone
  // screen entry behind.
  bool had_entries = wanted.placement.erase(id) + wanted.phone_screens.erase(id) > 0;
  // With nothing to remove, apply_settings is not called, so the layout refresh and the event it
  // would bring are made here.
  if (!had_entries) {
    s.services.refresh_input_layout(state);
    publish_event(ui_event::Changed{});
    return {};
  }
  // `read` and `wanted` differ only in this peer's entries, so the merge leaves other settings as
  // stored. On an error here the peer is already removed and its session ended.
  if (auto applied = apply_settings(state, read, std::move(wanted)); !applied) return applied;
  publish_event(ui_event::Changed{});
  return {};
}

Status request_phone_mirror(const std::shared_ptr<DaemonState>& state, const std::string& id) {
  DaemonSession session = state->session_of(id);
  if (!session) {
    return std::unexpected(Error(fmt::format("{} não está conectado", peer_display_name(id))));
  }
  return send_msg(*session, msg::MirrorAsk{});
}

// The mirror is closed on this side even when the peer has no session; the message is an extra for
// a connected one.
void stop_phone_mirror(const std::shared_ptr<DaemonState>& state, const std::string& id) {
  state->services.close_mirror(id);
  if (DaemonSession session = state->session_of(id)) (void)send_msg(*session, msg::MirrorStop{});
  publish_event(ui_event::Changed{});
}

// The transfer runs on a connection of its own, on the caller's thread. The result is kept aside
// so that the channel is shut after a failed send as well as a good one.
Status send_files_to_peer(const std::shared_ptr<DaemonState>& state, const std::string& path,
                          const std::string& id) {
  auto channel = open_role_channel(state, id, Role::Transfer);
  if (!channel) return std::unexpected(channel.error());
  Status sent = state->services.send_file_to_peer(**channel, path, peer_display_name(id));
  shutdown_channel(**channel);
  return sent;
}

// The layout is cleared before it is built again, so the refresh starts from an empty one.
void release_control(const std::shared_ptr<DaemonState>& state) {
  state->services.clear_input_layout();
  state->services.refresh_input_layout(state);
}

}  // namespace tovra

namespace tovra::json {

// A row travels as an array of exactly two elements, such as ["abc",1], peer first. The length is
// checked before either is indexed; if the monitor fails to read, `out.peer` has already been set.
ReadResult Codec<DeskRow>::read(const Context& context, const Node& node, DeskRow& out) {
  if (node.kind != Kind::array) return std::unexpected(invalid_type(context, node, "a sequence"));
  if (node.items.size() != 2) {
    return std::unexpected(invalid_length(context, node.items.size(), "2 elements", node.end));
  }
  if (auto read = read_value(context, node.items[0], out.peer); !read) return read;
  return read_value(context, node.items[1], out.monitor);
}

Status Codec<DeskRow>::write(std::string& out, const DeskRow& value) {
  out += '[';
  write_string(out, value.peer);
  out += ',';
  write_u64(out, value.monitor);
  out += ']';
  return {};
}

// Unlike the JSON form, this one uses parentheses and a space after the comma, as in ("abc", 1).
void Codec<DeskRow>::debug(std::string& out, const DeskRow& value) {
  out += '(';
  write_debug_string(out, value.peer);
  out += ", ";
  write_u64(out, value.monitor);
  out += ')';
}

}  // namespace tovra::json
