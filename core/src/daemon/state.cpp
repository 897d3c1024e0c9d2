/*
 * Builds the shared daemon state and answers lookups on its parts by copying handles out under one
 * lock, so that callers send and shut down channels after the lock is released. The key is decoded
 * before the object is made, so a state exists only with a decoded private key. Settings changes
 * take one path: under the settings lock the file is read again if it is still unread, then the
 * change runs, then the record is saved.
 */
#include "daemon/state.h"

#include <algorithm>

#include "kit/env.h"
#include "wire/channel.h"

namespace tovra {

ClipReceipt clip_receipt(const DaemonSession& session, const Clock& clock, bool opening) {
  ClipReceipt receipt{session, std::nullopt, clock.now(), opening};
  if (auto acked = acknowledged_mark(*session)) receipt.acked = *acked;
  return receipt;
}

Result<std::shared_ptr<DaemonState>> DaemonState::create(DaemonStateInit init) {
  auto key = private_key_bytes(init.identity);
  if (!key) return std::unexpected(key.error());
  fill_missing_services(init.services);
  return std::shared_ptr<DaemonState>(new DaemonState(std::move(init), std::move(*key)));
}

// Members are built in the order the class declares them, and `services` comes before
// `local_monitors`, so the monitor probe calls the services already filled in by create.
DaemonState::DaemonState(DaemonStateInit init, std::vector<uint8_t> key)
    : identity(std::move(init.identity)),
      private_key(std::move(key)),
      port(init.port),
      default_edge(init.default_edge),
      options(init.options),
      services(std::move(init.services)),
      clipboard_inbox(std::move(init.clipboard_inbox)),
      settings(std::move(init.settings)),
      local_monitors(env_present("TOVRA_NO_INPUT") ? std::nullopt : services.input_monitors()) {}

DaemonSession DaemonState::session_of(const std::string& peer_id) {
  return connections.with_lock([&](auto& map) -> DaemonSession {
    auto found = map.find(peer_id);
    return found == map.end() ? nullptr : found->second;
  });
}

void DaemonState::track_role_channel(const std::string& peer_id,
                                     const std::shared_ptr<SecureChannel>& channel, Role role) {
  role_channels.with_lock([&](auto& channels) {
    std::erase_if(channels, [](const auto& entry) { return entry.second.second.expired(); });
    channels.emplace(peer_id, std::pair{role, std::weak_ptr<SecureChannel>(channel)});
  });
}

bool DaemonState::has_role_channel(std::initializer_list<Role> roles) {
  return role_channels.with_lock([&](auto& channels) {
    return std::ranges::any_of(channels, [&](const auto& entry) {
      return std::ranges::find(roles, entry.second.first) != roles.end() &&
             !entry.second.second.expired();
    });
  });
}

void DaemonState::end_role_channels(const std::string& peer_id) {
  // Strong handles are collected under the lock and the channels are shut after it, since shutting
  // is network work. A channel tracked after the erase is not touched by this call.
  std::vector<std::shared_ptr<SecureChannel>> live;
  role_channels.with_lock([&](auto& channels) {
    auto [first, last] = channels.equal_range(peer_id);
    for (auto it = first; it != last; ++it) {
      if (auto channel = it->second.second.lock()) live.push_back(std::move(channel));
    }
    channels.erase(first, last);
  });
  for (auto& channel : live) shutdown_channel(*channel);
}

std::vector<DaemonSession> DaemonState::all_sessions() {
  return connections.with_lock([](auto& map) {
    std::vector<DaemonSession> sessions;
    for (auto& [id, session] : map) sessions.push_back(session);
    return sessions;
  });
}

Status read_settings_if_unread(DaemonState& state, Settings& settings) {
  if (!state.settings_unread.load()) return {};
  auto fresh = read_settings();
  if (!fresh) return std::unexpected(fresh.error());
  settings = std::move(*fresh);
  // Cleared only once the fresh record is in place; a failed read leaves it set, so the next
  // change tries again.
  state.settings_unread.store(false);
  return {};
}

Status change_settings(DaemonState& state, const std::function<bool(Settings&)>& change) {
  return state.settings.with_lock([&](Settings& settings) -> Status {
    if (auto read = read_settings_if_unread(state, settings); !read) return read;
    if (!change(settings)) return {};
    return save_settings(settings);
  });
}

bool id_sorts_first(std::string_view a, std::string_view b) {
  // Unsigned byte comparison; std::string_view's compare uses char_traits<char>, which compares as
  // unsigned char too, and a prefix sorts first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Where char is signed, byte 0xC3 is negative and would sort before 'a' (97); as unsigned it
    // is 195 and sorts after.
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace tovra
