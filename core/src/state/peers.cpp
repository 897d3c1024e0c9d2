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
  // Why the entry under the name cannot be used; it is kept aside by the next write. None when
  // the file is absent or good.
  std::optional<std::string> damage;
};

// A failure to read is an error of the operation, never damage: a passing EMFILE or EIO must not
// cost the pairings.
Result<Loaded> read_locked(const StateFileLock& lock) {
  auto found = lock.read();
  if (!found) return std::unexpected(found.error());
  if (found->unusable) return Loaded{.peers = {}, .damage = found->unusable};
  if (!found->text) return Loaded{};
  auto peers = parse_peers(*found->text);
  if (!peers) return Loaded{.peers = {}, .damage = peers.error().chain()};
  return Loaded{.peers = std::move(*peers), .damage = std::nullopt};
}

// A damaged file is kept aside, so that rewriting it from the empty list it read as cannot
// silently erase every pairing; the new file is in place before the old one moves.
Status write_locked(const StateFileLock& lock, const Loaded& loaded,
                    const std::vector<Peer>& peers) {
  if (!loaded.damage) return lock.write(write_peers_json(peers));
  auto kept = lock.replace_damaged(write_peers_json(peers));
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    status_line(fmt::format("peers.json não pôde ser lido ({}) e foi guardado como {}",
                            *loaded.damage, (*kept)->filename().string()));
  }
  return {};
}

// One read-change-write under the lock shared with other processes: `change` edits the list and
// says whether it is to be written.
template <class Change>
Status change_locked(const fs::path& path, Change change) {
  auto lock = StateFileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = read_locked(*lock);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Peer> peers = loaded->peers;
  if (!change(peers)) return {};
  return write_locked(*lock, *loaded, peers);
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

std::vector<Peer> load_peers() {
  auto found = read_state_file(peers_path());
  if (!found || !found->text) return {};
  auto peers = parse_peers(*found->text);
  if (!peers) return {};
  return std::move(*peers);
}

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
  // The folder first: the lock file lives in it.
  if (auto created = create_config_folder(folder); !created) return created;
  return change_locked(folder / "peers.json", [&](std::vector<Peer>& peers) {
    std::erase_if(peers, [&](const Peer& old) { return old.id == peer.id; });
    peers.push_back(std::move(peer));
    return true;
  });
}

Status remove_peer(std::string_view id) {
  fs::path folder = config_dir();
  if (auto created = create_config_folder(folder); !created) return created;
  return change_locked(folder / "peers.json", [&](std::vector<Peer>& peers) {
    std::erase_if(peers, [&](const Peer& old) { return old.id == id; });
    return true;
  });
}

Status update_peer_os(std::string_view id, std::string_view os) {
  auto set_os = [&](std::vector<Peer>& peers) {
    auto entry =
        std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id; });
    if (entry == peers.end()) return false;
    if (entry->os && *entry->os == os) return false;
    entry->os = std::string(os);
    return true;
  };
  // Most calls change nothing: a look without the lock settles those, and makes no lock file in
  // a folder that may not exist.
  std::vector<Peer> current = load_peers();
  if (!set_os(current)) return {};
  return change_locked(peers_path(), set_os);
}

}  // namespace tovra
