// The session arms of input sharing: Clipboard, Screen, Arrange and Input.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "daemon/input_sharing.h"
#include "input/controlled_input.h"
#include "input/geometry.h"
#include "input/os_kind.h"
#include "state/change_stamp.h"
#include "state/device_list.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/peers.h"

namespace tovra {

namespace {

// Takes nothing; the session is controlled without effect when no sink can be made.
class NullSink final : public InjectSink {
 public:
  void move_pointer(PointerPosition) override {}
  void button(MouseButton, KeyDirection) override {}
  void wheel(WheelAxis, int32_t) override {}
  void key(ScanCode, KeyDirection) override {}
};

std::string_view hint_edge_name(Edge edge) {
  switch (edge) {
    case Edge::left:
      return "esquerda";
    case Edge::right:
      return "direita";
    case Edge::top:
      return "de cima";
    case Edge::bottom:
      return "de baixo";
  }
  return "";
}

std::string_view arrangement_edge_name(Edge edge) {
  switch (edge) {
    case Edge::left:
      return "à esquerda";
    case Edge::right:
      return "à direita";
    case Edge::top:
      return "acima";
    case Edge::bottom:
      return "abaixo";
  }
  return "";
}

PeerKind kind_of_peer(DaemonState& state, const std::string& peer_id) {
  return peer_kind(peer_id, [&state](const std::string& id) {
    return state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
      auto found = map.find(id);
      if (found == map.end()) return std::nullopt;
      return found->second;
    });
  });
}

bool same_placement(const Placement& stored, const Placement& fresh) {
  return stored.edge == fresh.edge && std::fabs(stored.offset - fresh.offset) < 0.02 &&
         stored.x == fresh.x && stored.y == fresh.y;
}

}  // namespace

// The sink, the injector and the translator are the session thread's alone; the atomics are how
// the liveness check, on its own thread, sees whether the peer controls here and ends that.
struct SessionInput {
  std::unique_ptr<InjectSink> sink;
  std::function<Rect()> virtual_screen;
  // The platform's release of the sink from any thread; may be empty.
  std::function<void()> release_now;
  std::optional<ControlledInput> controlled;
  // Whether the peer controls here (an Enter taken, no Leave yet), as controlled last said.
  std::atomic<bool> entered{false};
  // The peer fell silent and its control was ended from outside: the session's thread still has
  // to end it in `controlled`.
  std::atomic<bool> control_ended{false};
  // That control ended here without the peer's Leave, and the peer has not been told yet: until
  // it is, it may go on sending its input into nothing.
  std::atomic<bool> owe_leave{false};
};

namespace {

// Tells the peer whose control ended here that it did, with a Leave of this side's own, never
// waiting on the peer (any thread): a peer whose link is busy or full is told at its next input.
void tell_control_ended(SecureChannel& channel, SessionInput& input) {
  bool owed = true;
  // One thread at a time tries, so the peer is told once.
  if (!input.owe_leave.compare_exchange_strong(owed, false)) return;
  auto sent = try_send_msg(channel, msg::Input{input_event::Leave{}});
  if (!sent || !*sent) input.owe_leave = true;
}

}  // namespace

SessionInput& InputSharing::input_of(SessionContext& session) {
  if (!session.extras) {
    auto input = std::make_shared<SessionInput>();
    std::optional<InjectionTarget> target;
    if (platform_.new_injection) target = platform_.new_injection();
    if (target && target->sink) {
      input->sink = std::move(target->sink);
      input->virtual_screen = std::move(target->virtual_screen);
      input->release_now = std::move(target->release_now);
    } else {
      input->sink = std::make_unique<NullSink>();
      input->virtual_screen = [] { return Rect{}; };
    }
    input->controlled.emplace(*input->sink, input->virtual_screen);
    {
      std::lock_guard lock(inputs_mutex_);
      std::erase_if(inputs_, [](const auto& entry) { return entry.second.expired(); });
      inputs_[session.channel] = input;
    }
    session.extras = std::move(input);
  }
  return *std::static_pointer_cast<SessionInput>(session.extras);
}

bool InputSharing::end_silent_control(DaemonState& state, const DaemonSession& session) {
  if (!session) return false;
  std::shared_ptr<SessionInput> input;
  {
    std::lock_guard lock(inputs_mutex_);
    auto found = inputs_.find(std::weak_ptr<SecureChannel>(session));
    if (found != inputs_.end()) input = found->second.lock();
  }
  // The session's thread may end it meanwhile; the shared hold keeps the sink until this is done.
  if (!input || !input->entered.exchange(false)) return false;
  input->control_ended = true;
  if (input->release_now) input->release_now();
  // The peer may well hear this side while this side does not hear it: it gives its input back
  // to its own screen when it learns that its control ended here.
  input->owe_leave = true;
  tell_control_ended(*session, *input);
  // Only this peer's own control ends here, never another's.
  if (state.control_source.with_lock([&](std::optional<ControlSource>& source) {
        if (!source || source->id != session->peer_id()) return false;
        source.reset();
        return true;
      })) {
    publish_event(ui_event::ControlReturned{});
  }
  return true;
}

std::vector<Rect> screen_monitors(const msg::Screen& message) {
  if (!message.monitors.empty()) return message.monitors;
  return {Rect{0, 0, saturating_i32(message.w), saturating_i32(message.h)}};
}

void InputSharing::session_message(SessionContext& session, const Msg& message) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, msg::Clipboard>) on_clipboard(session, value);
        if constexpr (std::is_same_v<T, msg::Screen>) on_screen(session, value);
        if constexpr (std::is_same_v<T, msg::Arrange>) on_arrange(session, value);
        if constexpr (std::is_same_v<T, msg::Input>) on_input(session, value);
      },
      message);
}

InputInjector* session_injector(SessionContext& session) {
  if (!session.extras) return nullptr;
  auto& input = *std::static_pointer_cast<SessionInput>(session.extras);
  return input.controlled ? input.controlled->injector() : nullptr;
}

void InputSharing::session_ended(SessionContext& session) {
  if (!session.extras) return;
  auto& input = *std::static_pointer_cast<SessionInput>(session.extras);
  // The translator's keys and everything the injector holds go up before the sink goes away.
  if (input.controlled) input.controlled->release_held();
  input.controlled.reset();
  input.entered = false;
  session.entered = false;
  std::lock_guard lock(inputs_mutex_);
  inputs_.erase(std::weak_ptr<SecureChannel>(session.channel));
}

void InputSharing::on_clipboard(SessionContext& session, const msg::Clipboard& message) {
  // A closed inbox (no watcher) drops the text without a word.
  (void)session.state->clipboard_inbox.send(ClipboardArrival{
      session.peer_name, clip::Text{message.text}, session.peer_id,
      clip_receipt(session.channel, *session.state->options.clock, !session.peer_opened)});
}

void InputSharing::on_screen(SessionContext& session, const msg::Screen& message) {
  DaemonState& state = *session.state;
  if (kind_of_peer(state, session.peer_id) != PeerKind::computer) return;
  state.peer_monitor_numbers.with_lock([&](auto& map) { map[session.peer_id] = message.numbers; });
  state.peer_screens.with_lock([&](auto& map) { map[session.peer_id] = screen_monitors(message); });
  refresh_input_layout(session.state);

  bool peer_super_host =
      state.superhost_peers.with_lock([&](auto& set) { return set.contains(session.peer_id); });
  auto hint = state.settings.with_lock([&](Settings& s) -> std::optional<Edge> {
    bool super_host = peer_super_host || s.super_host;
    if (super_host) return std::nullopt;
    auto found = s.placement.find(session.peer_id);
    if (found != s.placement.end()) return found->second.edge;
    return state.default_edge;
  });
  if (hint) {
    status_line(fmt::format(
        "teclado e mouse: leve o cursor até a borda {} de um monitor que não tenha outro desse "
        "lado para controlar {}",
        hint_edge_name(*hint), session.peer_name));
  }
  publish_event(ui_event::Changed{});
}

void InputSharing::on_arrange(SessionContext& session, const msg::Arrange& message) {
  DaemonState& state = *session.state;
  if (kind_of_peer(state, session.peer_id) != PeerKind::computer) return;
  const Clock& clock = platform_.clock ? *platform_.clock : SystemClock::instance();
  // A stamp from a clock far ahead would win every later merge.
  const uint64_t at = clamp_peer_stamp(message.at, clock);

  Settings settings = state.settings.copy();
  auto peer_box = state.peer_screens.with_lock([&](auto& map) -> std::optional<Bounds> {
    auto found = map.find(session.peer_id);
    if (found == map.end()) return std::nullopt;
    return bounds_of(found->second);
  });
  auto local = state.local_monitors.copy();
  if (!local && platform_.monitor_rects) local = platform_.monitor_rects();
  std::optional<Bounds> local_box = local ? bounds_of(*local) : std::nullopt;

  Placement fresh{message.side, clamp_between(message.offset, 0.0, 1.0), std::nullopt, std::nullopt,
                  at};
  // GCC 12 at -O2 takes local_box's value as read while it may be empty: it is read only after
  // the test that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (message.x && message.y && peer_box && local_box && local_box->width() >= 1 &&
      local_box->height() >= 1) {
#pragma GCC diagnostic pop
    double x = -*message.x * static_cast<double>(peer_box->width()) /
               static_cast<double>(local_box->width());
    double y = -*message.y * static_cast<double>(peer_box->height()) /
               static_cast<double>(local_box->height());
    // A peer's non-finite position has no place in settings.json.
    if (std::isfinite(x) && std::isfinite(y)) {
      fresh.x = x;
      fresh.y = y;
    }
  }

  auto stored = settings.placement.find(session.peer_id);
  bool update = true;
  if (stored != settings.placement.end()) {
    const Placement& old = stored->second;
    if (old.at > at) {
      update = false;
    } else if (old.at == at) {
      update = (message.x.has_value() || !old.x.has_value()) && !same_placement(old, fresh);
    } else {
      update = !same_placement(old, fresh);
    }
  }
  if (!update) return;

  auto saved = change_settings(state, [&](Settings& s) {
    s.placement[session.peer_id] = fresh;
    return true;
  });
  if (!saved) {
    status_line(fmt::format("não consegui guardar o arranjo: {}", saved.error().message()));
  }
  status_line(fmt::format("arranjo atualizado por {}: ele fica {} daqui", session.peer_name,
                          arrangement_edge_name(message.side)));
  refresh_input_layout(session.state);
  publish_event(ui_event::Changed{});
}

void InputSharing::on_input(SessionContext& session, const msg::Input& message) {
  DaemonState& state = *session.state;
  InputGate gate;
  const bool have_monitors = state.local_monitors.with_lock([](auto& m) { return m.has_value(); });
  struct Switches {
    bool accepting;
    bool placed;
    bool translate;
  };
  Switches switches = state.settings.with_lock([&](Settings& s) {
    return Switches{s.input && !s.paused && !s.super_host, s.placement.contains(session.peer_id),
                    s.translate_shortcuts};
  });
  gate.accepting = have_monitors && switches.accepting;
  const bool is_enter = std::holds_alternative<input_event::Enter>(message.event);
  if (is_enter) {
    gate.placed_computer =
        switches.placed && kind_of_peer(state, session.peer_id) == PeerKind::computer;
    auto os = state.peer_os.with_lock([&](auto& map) -> std::optional<std::string> {
      auto found = map.find(session.peer_id);
      if (found == map.end()) return std::nullopt;
      return found->second;
    });
    if (os && switches.translate) gate.translate_for = os_kind_of(*os);
  }

  const bool is_leave = std::holds_alternative<input_event::Leave>(message.event);
  if (is_leave && !session.entered) {
    // The peer does not control this computer: its Leave says that this computer's control of it
    // ended over there.
    control_ended_there(session);
    return;
  }

  SessionInput& input = input_of(session);
  if (input.control_ended.exchange(false)) {
    // The peer was silent too long and its control here ended: what it still holds for the
    // injector goes up, and only a new Enter is taken from it.
    input.controlled->end_control();
    session.entered = false;
  }
  const InputOutcome outcome = input.controlled->handle_input(message.event, gate);
  session.entered = input.controlled->entered();
  input.entered = session.entered;
  if (outcome == InputOutcome::entered || is_leave) {
    input.owe_leave = false;
  } else if (outcome == InputOutcome::ignored) {
    // Input for a control that ended here: the peer has not heard of it yet.
    tell_control_ended(*session.channel, input);
  }
  switch (outcome) {
    case InputOutcome::entered:
      status_line(fmt::format("← teclado e mouse de {}", session.peer_name));
      state.control_source.with_lock([&](auto& source) {
        source = ControlSource{session.peer_id, session.peer_name};
      });
      publish_event(ui_event::ControlFrom{session.peer_name});
      break;
    case InputOutcome::left:
      status_line(fmt::format("→ teclado e mouse devolvidos a {}", session.peer_name));
      // Only this peer's own control ends here, never another's.
      if (state.control_source.with_lock([&](std::optional<ControlSource>& source) {
            if (!source || source->id != session.peer_id) return false;
            source.reset();
            return true;
          })) {
        publish_event(ui_event::ControlReturned{});
      }
      break;
    case InputOutcome::ignored:
    case InputOutcome::injected:
    case InputOutcome::no_injector:
      break;
  }
}

void InputSharing::control_ended_there(SessionContext& session) {
  DaemonState& state = *session.state;
  const bool controlling =
      state.control_target.with_lock([&](std::optional<ControlSource>& target) {
        return target && target->id == session.peer_id;
      });
  if (!controlling) return;
  status_line(fmt::format("{} encerrou o controle de lá; teclado e mouse de volta para cá",
                          peer_display_name(session.peer_id)));
  // Control ends here as when the user takes it back: the capture lets go of the pointer and the
  // keyboard (its Leave follows), and the layout is installed again so that the pointer can cross
  // once more.
  clear_input_layout();
  refresh_input_layout(session.state);
}

}  // namespace tovra
