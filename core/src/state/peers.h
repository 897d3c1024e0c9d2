// The paired-device file peers.json: the devices this one has paired with, by id, name and, once
// known, operating system. Never cached: every call reads the file; every change is a
// read-change-write of the whole file under the file's lock, replaced by a rename. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_record.h"

namespace tovra {

struct Peer {
  std::string id;  // 64 lower-case hexadecimal digits; compared as exact bytes everywhere
  std::string name;
  std::optional<std::string> os;  // "windows", "macos", "linux", "ios", "android", ...

  static constexpr std::string_view type_name = "Peer";
  static constexpr auto fields() {
    using json::Absent, json::Omit, json::field;
    return std::tuple{field("id", &Peer::id), field("name", &Peer::name),
                      field("os", &Peer::os, Absent::defaulted, Omit::when_none)};
  }
  bool operator==(const Peer&) const = default;
};

// The configuration folder joined with "peers.json".
std::filesystem::path peers_path();

// The list in file order; empty when the file is missing, unreadable or damaged. Never fails.
std::vector<Peer> load_peers();
// The first entry with that id.
std::optional<Peer> find_peer(std::string_view id);
// The stored name, else the short id.
std::string peer_display_name(std::string_view id);

// Adds the device at the end, replacing every entry with its id; creates the folder if needed.
[[nodiscard]] Status remember_peer(Peer peer);
// Removes every entry with that id; the file is written even when none had it.
[[nodiscard]] Status remove_peer(std::string_view id);
// Sets the os of the first entry with that id; writes nothing when there is none or it is equal.
[[nodiscard]] Status update_peer_os(std::string_view id, std::string_view os);

// peers.json's exact text ("[]" for an empty list) and its strict reader (errors end in
// " at line L column C").
std::string write_peers_json(const std::vector<Peer>& peers);
[[nodiscard]] Result<std::vector<Peer>> parse_peers(std::string_view text);

}  // namespace tovra
