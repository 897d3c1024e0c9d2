// The device identity: the static X25519 key pair whose public half, in lower-case hexadecimal, is
// the device's id, the device's name and the identifier of the machine the pair was made on, kept
// in identity.json. Read anew at every call; any thread. The file holds the private key: it is
// written with mode 0600 and its folder is created with mode 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_record.h"

namespace tovra {

struct Identity {
  std::string name;
  std::string private_key;             // 64 lower-case hexadecimal digits
  std::string public_key;              // 64 lower-case hexadecimal digits: the device's id
  std::optional<std::string> machine;  // 32 lower-case hexadecimal digits

  static constexpr std::string_view type_name = "Identity";
  static constexpr auto fields() {
    using json::Absent, json::Omit, json::Shown, json::field;
    return std::tuple{field("name", &Identity::name),
                      field("private_key", &Identity::private_key, Absent::required, Omit::never,
                            Shown::redacted),
                      field("public_key", &Identity::public_key),
                      field("machine", &Identity::machine, Absent::defaulted, Omit::when_none)};
  }
  bool operator==(const Identity&) const = default;
};

// Reads identity.json in `config_dir`, or makes and saves a new identity when the file does not
// exist; a machine identifier that differs from the stored one makes a new key pair (and deletes
// peers.json). Any other failure to read or parse the file is an error and the file stays as it is;
// so is a configuration folder that another user owns or others may change. Every write happens
// under the lock shared with other processes, after reading the file again, so concurrent first
// starts, in one process or several, agree on one identity.
[[nodiscard]] Result<Identity> load_or_create_identity();
// The same in `folder` with this computer's machine identifier given.
[[nodiscard]] Result<Identity> load_or_create_identity_in(
    const std::filesystem::path& folder, const std::optional<std::string>& machine);

// Writes identity.json whole through a temporary "identity.json.novo" sibling and a rename.
[[nodiscard]] Status save_identity(const std::filesystem::path& path, const Identity& identity);

// Makes a fresh key pair, saves the identity at `path` and returns it.
[[nodiscard]] Result<Identity> generate_static_keypair(const std::filesystem::path& path,
                                                       std::string name,
                                                       std::optional<std::string> machine);

// The private key's bytes (32 for a key this program made), or "chave privada inválida" for a text
// of odd length or with a character that is not a hexadecimal digit.
[[nodiscard]] Result<std::vector<uint8_t>> private_key_bytes(const Identity& identity);

// This computer's machine identifier, computed once per process from TOVRA_MACHINE or else
// /etc/machine-id; none when neither gives one.
const std::optional<std::string>& machine_id();
// The identifier made from a raw value: white space trimmed, digested, 32 hexadecimal digits.
std::string machine_id_from_raw(std::string_view raw);

// TOVRA_NAME when set; else the host name without its trailing ".local" parts.
std::string default_device_name();
// "desk.local.local" gives "desk"; "desk.LOCAL" stays.
std::string strip_local_suffix(std::string host);

// identity.json's exact text and its strict reader (errors end in " at line L column C").
std::string identity_json(const Identity& identity);
[[nodiscard]] Result<Identity> parse_identity(std::string_view text);

}  // namespace tovra
