/*
 * Keeps the list of paired devices in peers.json, written and parsed by hand as a JSON array.
 * Readers take the file lock, parse the whole file and work on their own copy, so nothing is
 * cached between calls. Writers hold one lock from the read to the write, so a change made by
 * another holder of the lock is not lost in between. Damage found while reading travels in Loaded
 * to write_locked, which deals with it before replacing the file.
 */
#include "peers.h"

#include <fmt/format.h>

#include "config_dir.h"
#include "identity.h"
#include "log.h"
#include "state_file.h"
#include "state_json.h"
#include "strict_json.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

struct Loaded {
  std::vector<Peer> peers;
  // The file exists but could not be read or parsed: it must be set aside before a write.
  bool damaged = false;
};

// Takes the held lock as proof that the caller owns the file. A missing file is an empty,
// undamaged list, while a failed read or parse is an empty list marked damaged; only the second
// makes a later write move the file aside.
Loaded read_locked(const StateFileLock& lock) {
  auto text = lock.read();
  if (!text) return {.peers = {}, .damaged = true};
  if (!*text) return {};
  auto peers = parse_peers(**text);
  if (!peers) return {.peers = {}, .damaged = true};
  return {.peers = std::move(*peers)};
}

// A damaged file is moved aside first, so that rewriting it from the empty list it read as cannot
// silently erase every pairing. When it cannot be moved, nothing is written.
Status write_locked(const StateFileLock& lock, const Loaded& loaded,
                    const std::vector<Peer>& peers) {
  if (loaded.damaged) {
    auto moved = lock.set_aside();
    if (!moved) return std::unexpected(moved.error());
    status_line(fmt::format("peers.json não pôde ser lido e foi guardado como {}",
                            moved->filename().string()));
  }
  return lock.write(write_peers_json(peers));
}

}  // namespace

fs::path peers_path() { return config_dir() / "peers.json"; }

// Leaves `os` out when there is none; parse_peers reads an absent and a null `os` alike.
std::string write_peers_json(const std::vector<Peer>& peers) {
  if (peers.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    out += i == 0 ? "\n  {\n    \"id\": " : ",\n  {\n    \"id\": ";
    append_json_string(out, peers[i].id);
    out += ",\n    \"name\": ";
    append_json_string(out, peers[i].name);
    if (peers[i].os) {
      out += ",\n    \"os\": ";
      append_json_string(out, *peers[i].os);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

// One bad entry refuses the whole list, so a partial list is never taken for the full one. Unknown
// keys are ignored and duplicate ids are kept.
Result<std::vector<Peer>> parse_peers(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail("invalid type: expected a sequence");
  std::vector<Peer> peers;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return fail("invalid type: expected struct Peer");
    Peer peer;
    for (auto [key, field] : {std::pair{"id", &peer.id}, std::pair{"name", &peer.name}}) {
      auto found = entry.find(key);
      if (found == entry.end()) return fail(fmt::format("missing field `{}`", key));
      if (!found->is_string())
        return fail(fmt::format("invalid type: `{}`, expected a string", key));
      *field = found->get<std::string>();
    }
    if (auto found = entry.find("os"); found != entry.end() && !found->is_null()) {
      if (!found->is_string()) return fail("invalid type: `os`, expected a string");
      peer.os = found->get<std::string>();
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::vector<Peer> load_peers() { return read_locked(StateFileLock::acquire(peers_path())).peers; }

// Reads the file again at each call; with duplicate ids the first entry wins.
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
  // Must run before the move below, since it compares with peer.id. The new entry goes to the end:
  // remembering A again in [A, B] gives [B, A], without A's old `os` unless the new one carries
  // it.
  std::erase_if(peers, [&](const Peer& old) { return old.id == peer.id; });
  peers.push_back(std::move(peer));
  if (auto created = create_config_folder(folder); !created) return created;
  return write_locked(lock, loaded, peers);
}

// Writes even when no entry has this id, so success means only that the id is absent afterwards.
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
  // An unknown id succeeds without a write, and so does an unchanged `os` below. A damaged file
  // reads as empty and ends here too, so it stays where it is.
  if (entry == peers.end()) return {};
  if (entry->os && *entry->os == os) return {};
  entry->os = std::string(os);
  return write_locked(lock, loaded, peers);
}

}  // namespace tovra
