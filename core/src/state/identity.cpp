/*
 * Turns a stored JSON file into this device's key pair, name and machine binding, and makes that
 * file when there is none. Loading computes the machine identifier once, reads the file without a
 * lock, and takes the lock only when something must be written; the file is then read again and
 * that second reading decides. A missing file leads to a new pair, a missing machine field is
 * filled in, and a differing one replaces the pair but keeps the name. A new pair is handed out
 * only after it has been written.
 */
#include "state/identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "kit/env.h"
#include "kit/hex.h"
#include "kit/json_write.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/state_file.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopiedFolderLine =
    "esta pasta de configuração veio de outro computador; este aqui vira um aparelho novo e "
    "precisa ser pareado";

// Digested before the raw machine identifier. Never change it: identifiers stored in identity.json
// are compared with newly computed ones, and a new prefix would make every computer look copied.
constexpr std::string_view kMachinePrefix = "tovra-maquina:";

// Used by every write of identity.json here, so the file keeps owner-only access whichever path
// writes it.
constexpr WriteOptions kIdentityWrite{.temp_suffix = ".novo", .access = FileAccess::owner_only};

// Returns a view into the caller's text, so it lives no longer than that text. For "\tabc \n",
// first is 1 and last is 3, giving the 3 characters "abc"; text of white space alone gives an
// empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// A system file, not one of ours: links are followed (one machine-id file is often a link to the
// other), and the first line is all that is looked at.
std::optional<std::string> read_machine_id_file(const char* path) {
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t got = -1;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // An empty file counts the same as a failed read, so the caller goes on to its next source.
  if (got <= 0) return std::nullopt;
  std::string_view first_line(buffer, static_cast<size_t>(got));
  first_line = first_line.substr(0, first_line.find('\n'));
  // The length is measured without white space, but the line is returned untrimmed because
  // machine_id_from_raw trims it. A placeholder such as "uninitialized" has 13 characters and is
  // refused.
  if (trim(first_line).size() < 16) return std::nullopt;
  return std::string(first_line);
}

// The caller must already hold the lock on identity.json. The file's present content is not looked
// at here, so deciding that a new pair is due is also the caller's part.
Result<Identity> generate_locked(const StateFileLock& lock, std::string name,
                                 std::optional<std::string> machine) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (context == nullptr) return fail("X25519 indisponível");
  EVP_PKEY* key = nullptr;
  bool made = EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
  // Freed before the result is checked, so success and failure both release it.
  EVP_PKEY_CTX_free(context);
  if (!made) return fail("falha ao gerar o par de chaves X25519");
  std::array<uint8_t, 32> private_raw{};
  std::array<uint8_t, 32> public_raw{};
  size_t private_size = private_raw.size();
  size_t public_size = public_raw.size();
  bool read = EVP_PKEY_get_raw_private_key(key, private_raw.data(), &private_size) == 1 &&
              EVP_PKEY_get_raw_public_key(key, public_raw.data(), &public_size) == 1 &&
              private_size == 32 && public_size == 32;
  EVP_PKEY_free(key);
  Identity identity{.name = std::move(name),
                    .private_key = lower_hex(private_raw),
                    .public_key = lower_hex(public_raw),
                    .machine = std::move(machine)};
  // The raw bytes are wiped before the result of reading them is checked, so both outcomes pass
  // through here. The hexadecimal text in the identity is what goes on to the file and the caller.
  OPENSSL_cleanse(private_raw.data(), private_raw.size());
  if (!read) return fail("falha ao ler o par de chaves X25519");
  // A failed write returns the error and not the pair; otherwise the device would use an id that
  // its next start could not find.
  if (auto saved = lock.write(identity_json(identity), kIdentityWrite); !saved) {
    return std::unexpected(saved.error());
  }
  return identity;
}

}  // namespace

std::string identity_json(const Identity& identity) {
  std::string out = "{\n  \"name\": ";
  json::write_string(out, identity.name);
  out += ",\n  \"private_key\": ";
  json::write_string(out, identity.private_key);
  out += ",\n  \"public_key\": ";
  json::write_string(out, identity.public_key);
  // An unknown machine leaves the key out altogether instead of writing null, matching the
  // optional field in Identity::fields().
  if (identity.machine) {
    out += ",\n  \"machine\": ";
    json::write_string(out, *identity.machine);
  }
  out += "\n}";
  return out;
}

Result<Identity> parse_identity(std::string_view text) {
  return json::read_document<Identity>(text);
}

Status save_identity(const fs::path& path, const Identity& identity) {
  return write_state_file(path, identity_json(identity), kIdentityWrite);
}

// Takes the lock itself and does not read what the path holds. The loading code calls
// generate_locked instead, since it already has the lock by then.
Result<Identity> generate_static_keypair(const fs::path& path, std::string name,
                                         std::optional<std::string> machine) {
  auto lock = StateFileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  return generate_locked(*lock, std::move(name), std::move(machine));
}

Result<Identity> load_or_create_identity() {
  return load_or_create_identity_in(config_dir(), machine_id());
}

Result<Identity> load_or_create_identity_in(const fs::path& folder,
                                            const std::optional<std::string>& machine) {
  if (auto checked = check_config_folder(folder); !checked) {
    return std::unexpected(checked.error());
  }
  const fs::path path = folder / "identity.json";
  // The first pass reads without a lock and returns when nothing is to be written, as on every
  // ordinary start. A change is decided again under the lock shared with other processes, on
  // what the file holds then: two first starts must not each make and hand out a key pair.
  std::optional<StateFileLock> lock;
  // Runs at most twice: the first pass either returns or takes the lock, and each path of the
  // second pass returns.
  for (;;) {
    auto found = lock ? lock->read() : read_state_file(path);
    if (!found) return std::unexpected(found.error().context("lendo identity.json"));
    // A file that exists but cannot be used is kept apart from a missing one, so it never leads to
    // a new key pair being written over it.
    if (found->unusable) {
      return std::unexpected(Error(*found->unusable).context("lendo identity.json"));
    }
    // Only a first start gets here; the folder has to exist before the lock and the file are made
    // in it.
    if (!found->text && !lock) {
      if (auto created = create_config_folder(folder); !created) {
        return std::unexpected(created.error().context("criando pasta de configuração"));
      }
    }
    std::optional<Identity> identity;
    if (found->text) {
      auto parsed = parse_identity(*found->text);
      if (!parsed) return std::unexpected(parsed.error().context("identity.json inválido"));
      // With no machine identifier to compare, a copied folder cannot be told apart, so the stored
      // identity is accepted. A stored identity without a machine goes on when this computer's is
      // known, to have it added.
      if (!machine || (parsed->machine && *parsed->machine == *machine)) return parsed;
      identity = std::move(*parsed);
    }
    if (!lock) {
      auto taken = StateFileLock::acquire(path);
      if (!taken) return std::unexpected(taken.error());
      lock.emplace(std::move(*taken));
      // What was parsed before the lock is thrown away, as another process may have written the
      // file meanwhile.
      continue;
    }
    if (!identity) return generate_locked(*lock, default_device_name(), machine);
    // A file with no machine field is bound to this computer and keeps its key pair, so the
    // device's id and its pairings stay.
    if (!identity->machine) {
      identity->machine = machine;
      if (auto saved = lock->write(identity_json(*identity), kIdentityWrite); !saved) {
        return std::unexpected(saved.error());
      }
      return std::move(*identity);
    }
    // The folder was copied from another computer: two devices must not share one id.
    status_line(std::string(kCopiedFolderLine));
    // The peers go before the new pair is written: if writing it fails, identity.json still names
    // the other machine and the next start comes here again. A failure to lock or remove
    // peers.json does not stop the new pair.
    if (auto peers = StateFileLock::acquire(folder / "peers.json")) (void)peers->remove();
    return generate_locked(*lock, std::move(identity->name), machine);
  }
}

Result<std::vector<uint8_t>> private_key_bytes(const Identity& identity) {
  const std::string& text = identity.private_key;
  if (text.size() % 2 != 0) return fail("chave privada inválida");
  std::vector<uint8_t> bytes;
  // With the full size reserved, push_back never moves the bytes, so no partial copy of the key is
  // left in released memory.
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // Wipes the bytes decoded so far before the vector is released.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return fail("chave privada inválida");
    }
    // "4f" gives high 4 and low 15: 4 << 4 | 15 is 79, or 0x4f.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string machine_id_from_raw(std::string_view raw) {
  std::string input(kMachinePrefix);
  // Trimming makes the value with and without surrounding white space give the same identifier.
  input += trim(raw);
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // The first 16 of SHA-256's 32 bytes are kept, which gives 32 digits. Changing that length would
  // make stored identifiers differ, just as a new prefix would.
  return lower_hex(std::span<const uint8_t>(digest.data(), 16));
}

const std::optional<std::string>& machine_id() {
  // Concurrent first calls wait for one computation. A missing result is kept too, so later
  // changes to the environment or the files are not seen by this process.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    // A value from the environment skips the 16-character minimum applied to the files.
    auto raw = env_text("TOVRA_MACHINE");
    if (!raw) raw = read_machine_id_file("/etc/machine-id");
    if (!raw) raw = read_machine_id_file("/var/lib/dbus/machine-id");
    if (!raw) return std::nullopt;
    return machine_id_from_raw(*raw);
  }();
  return id;
}

// ".local" has 6 characters: "desk.local.local" shrinks from 16 to 10 and then to 4.
std::string strip_local_suffix(std::string host) {
  while (host.ends_with(".local")) host.resize(host.size() - 6);
  return host;
}

std::string default_device_name() {
  if (auto name = env_text("TOVRA_NAME")) return *name;
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is never offered to gethostname, so even a cut-off name
  // ends in a null.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "computador";
  return strip_local_suffix(host);
}

}  // namespace tovra
