#include "state/peers.h"

#include <algorithm>

#include <fmt/format.h>

#include "discovery/mdns_record.h"
#include "kit/json_write.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/state_file.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

struct Loaded {
  std::vector<Peer> peers;
  // Why the existing file cannot be used; it must be set aside before a write. None when the file
  // is absent or good.
  std::optional<std::string> damage;
};

Loaded read_locked(const StateFileLock& lock) {
  auto text = lock.read();
  if (!text) return {.peers = {}, .damage = text.error().chain()};
  if (!*text) return {};
  auto peers = parse_peers(**text);
  if (!peers) return {.peers = {}, .damage = peers.error().chain()};
  return {.peers = std::move(*peers), .damage = std::nullopt};
}

// A damaged file is moved aside first, so that rewriting it from the empty list it read as cannot
// silently erase every pairing. When it cannot be moved, nothing is written.
Status write_locked(const StateFileLock& lock, const Loaded& loaded,
                    const std::vector<Peer>& peers) {
  if (loaded.damage) {
    auto moved = lock.set_aside();
    if (!moved) return std::unexpected(moved.error());
    status_line(fmt::format("peers.json não pôde ser lido ({}) e foi guardado como {}",
                            *loaded.damage, moved->filename().string()));
  }
  return lock.write(write_peers_json(peers));
}

}  // namespace

fs::path peers_path() { return config_dir() / "peers.json"; }

std::string write_peers_json(const std::vector<Peer>& peers) {
  if (peers.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    out += i == 0 ? "\n  {\n    \"id\": " : ",\n  {\n    \"id\": ";
    json::write_string(out, peers[i].id);
    out += ",\n    \"name\": ";
    json::write_string(out, peers[i].name);
    if (peers[i].os) {
      out += ",\n    \"os\": ";
      json::write_string(out, *peers[i].os);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

Result<std::vector<Peer>> parse_peers(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node) return std::unexpected(node.error().to_error());
  std::vector<Peer> peers;
  json::Context context{.positions = true};
  if (auto read = json::read_value(context, *node, peers); !read) {
    return std::unexpected(read.error().to_error());
  }
  return peers;
}

std::vector<Peer> load_peers() { return read_locked(StateFileLock::acquire(peers_path())).peers; }

std::optional<Peer> find_peer(std::string_view id) {
  for (auto& peer : load_peers()) {
    if (peer.id == id) return std::move(peer);
  }
  return std::nullopt;
}

std::string peer_display_name(std::string_view id) {
  if (auto peer = find_peer(id)) return peer->name;
  return short_id(id);
}

Status remember_peer(Peer peer) {
  fs::path folder = config_dir();
  auto lock = StateFileLock::acquire(folder / "peers.json");
  Loaded loaded = read_locked(lock);
  std::vector<Peer> peers = loaded.peers;
  std::erase_if(peers, [&](const Peer& old) { return old.id == peer.id; });
  peers.push_back(std::move(peer));
  if (auto created = create_config_folder(folder); !created) return created;
  return write_locked(lock, loaded, peers);
}

Status remove_peer(std::string_view id) {
  fs::path folder = config_dir();
  auto lock = StateFileLock::acquire(folder / "peers.json");
  Loaded loaded = read_locked(lock);
  std::vector<Peer> peers = loaded.peers;
  std::erase_if(peers, [&](const Peer& old) { return old.id == id; });
  if (auto created = create_config_folder(folder); !created) return created;
  return write_locked(lock, loaded, peers);
}

Status update_peer_os(std::string_view id, std::string_view os) {
  auto lock = StateFileLock::acquire(peers_path());
  Loaded loaded = read_locked(lock);
  std::vector<Peer> peers = loaded.peers;
  auto entry = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id; });
  if (entry == peers.end()) return {};
  if (entry->os && *entry->os == os) return {};
  entry->os = std::string(os);
  return write_locked(lock, loaded, peers);
}

}  // namespace tovra
