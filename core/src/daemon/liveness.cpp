/*
 * Keeps, in state.contact, one entry per peer id with when its session was last heard and how many
 * bytes it had received, and acts when one stays quiet too long. Session start makes the entry,
 * whole messages refresh it, and each check first takes in newly arrived bytes. The loop runs a
 * pass that marks silent sessions under the contact lock, then ends control and refreshes the
 * route with that lock released.
 */
#include "daemon/liveness.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "state/log.h"
#include "state/peers.h"

namespace tovra {

namespace {

// Compares ownership, so a weak reference is matched without locking it. An expired one never
// matches, which also rules out two empty pointers counting as the same session.
bool same_session(const std::weak_ptr<SecureChannel>& held, const DaemonSession& session) {
  return !held.owner_before(session) && !session.owner_before(held) && !held.expired();
}

// Bytes that arrived on the session since the last look, however little of a message they make,
// are life: the session counts as heard now.
void take_bytes_arrived(const DaemonState& state, PeerContact& contact) {
  auto session = contact.session.lock();
  if (!session) return;
  const uint64_t received = received_bytes(*session);
  if (received == contact.bytes) return;
  contact.bytes = received;
  // The time stored is that of this look, not of the arrival: bytes that came at 1 s and are found
  // at 3 s give 3 s.
  contact.heard = std::max(contact.heard, state.options.clock->now());
}

// Changes the contact, so callers hold the contact lock. The bytes are taken in first, otherwise a
// session busy with a large message would look quiet.
std::chrono::milliseconds quiet_for(const DaemonState& state, PeerContact& contact) {
  take_bytes_arrived(state, contact);
  auto now = state.options.clock->now();
  if (now <= contact.heard) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - contact.heard);
}

}  // namespace

void note_session_start(DaemonState& state, const DaemonSession& session) {
  auto now = state.options.clock->now();
  state.contact.with_lock([&](auto& map) {
    // Starts from the present byte count, so what the session received before registration is not
    // taken for new life later.
    map[session->peer_id()] = PeerContact{session, now, received_bytes(*session)};
  });
}

Heard note_heard(DaemonState& state, const DaemonSession& session) {
  auto now = state.options.clock->now();
  return state.contact.with_lock([&](auto& map) {
    auto found = map.find(session->peer_id());
    // A late message on a replaced session must not refresh its successor's entry.
    if (found == map.end() || !same_session(found->second.session, session)) return Heard{};
    PeerContact& contact = found->second;
    contact.heard = now;
    // Without this, the next check would count this message's bytes again and move the heard time
    // later.
    contact.bytes = received_bytes(*session);
    Heard heard{contact.silent, contact.told};
    contact.silent = false;
    contact.told = false;
    return heard;
  });
}

void forget_session(DaemonState& state, const DaemonSession& session) {
  state.contact.with_lock([&](auto& map) {
    auto found = map.find(session->peer_id());
    // After a reconnect the old session may end last; the new session's entry has to stay.
    if (found != map.end() && same_session(found->second.session, session)) map.erase(found);
  });
}

bool peer_silent(DaemonState& state, const std::string& peer_id) {
  return state.contact.with_lock([&](auto& map) {
    auto found = map.find(peer_id);
    // Exactly the limit is not yet silent: with 12500 ms, 12500 passes and 12501 is silent.
    return found != map.end() && quiet_for(state, found->second) > state.options.silence_limit;
  });
}

bool session_silent(DaemonState& state, const DaemonSession& session) {
  // The forwarding step passes a null session when there is no route.
  if (!session) return false;
  return state.contact.with_lock([&](auto& map) {
    auto found = map.find(session->peer_id());
    return found != map.end() && same_session(found->second.session, session) &&
           quiet_for(state, found->second) > state.options.silence_limit;
  });
}

std::vector<NewSilence> mark_silent_sessions(DaemonState& state) {
  return state.contact.with_lock([&](auto& map) {
    std::vector<NewSilence> fresh;
    for (auto& [id, contact] : map) {
      // Reported once per silence: the mark stays until note_heard clears it.
      if (contact.silent) continue;
      auto quiet = quiet_for(state, contact);
      if (quiet <= state.options.silence_limit) continue;
      auto session = contact.session.lock();
      if (!session) continue;
      contact.silent = true;
      fresh.push_back(NewSilence{id, std::move(session), quiet});
    }
    return fresh;
  });
}

void liveness_pass(const std::shared_ptr<DaemonState>& state) {
  for (const NewSilence& silence : mark_silent_sessions(*state)) {
    // A computer that controls this one and falls silent holds nothing here any more: a key or
    // button it pressed would otherwise stay down until its session times out.
    if (state->services.end_silent_control(state, silence.session)) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence.quiet).count();
      status_line(
          fmt::format("{} não responde há {} s; o controle dele aqui terminou e o que ele "
                      "segurava foi solto",
                      peer_display_name(silence.peer_id), seconds));
    }
    bool routed = state->input_route.with_lock(
        [&](std::optional<DaemonSession>& route) { return route && *route == silence.session; });
    if (!routed) continue;
    // Read before the route refresh below, since ending control there leads to the target being
    // cleared.
    bool controlling =
        state->control_target.with_lock([](const auto& target) { return target.has_value(); });
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence.quiet).count();
    std::string name = peer_display_name(silence.peer_id);
    if (controlling) {
      status_line(
          fmt::format("{} não responde há {} s; teclado e mouse de volta para cá", name, seconds));
    } else {
      status_line(fmt::format(
          "{} não responde há {} s; o mouse não passa para lá até ele responder", name, seconds));
    }
    state->contact.with_lock([&](auto& map) {
      // Looked up again because the lock was released since the marking: the session may have
      // ended or been replaced.
      auto found = map.find(silence.peer_id);
      if (found != map.end() && same_session(found->second.session, silence.session)) {
        found->second.told = true;
      }
    });
    state->services.refresh_input_layout(state);
  }
}

std::chrono::milliseconds liveness_check_interval(std::chrono::milliseconds silence_limit) {
  // A limit of 12500 ms gives 3125, cut to 1000; 2000 gives 500; 3 gives 0, raised to 1 so that
  // the loop never runs without sleeping.
  return std::clamp(silence_limit / 4, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(1000));
}

void liveness_loop(std::shared_ptr<DaemonState> state) {
  const auto interval = liveness_check_interval(state->options.silence_limit);
  while (true) {
    state->options.clock->sleep_for(interval);
    liveness_pass(state);
  }
}

}  // namespace tovra
