// The log excerpt a support request may carry: the last lines of vantiro.log with whatever could
// identify the user blotted out: this device's id, the home folder and other users' folders, device
// and peer names, e-mail and IP addresses, and anything that looks like a key or a token. Pure
// functions over a file the caller names; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// What the excerpt must not show besides the patterns every excerpt hides.
struct LogPrivacy {
  std::string own_id;               // this device's id; hidden when at least 8 bytes long
  std::optional<std::string> home;  // the home folder as the environment sets it
  std::vector<std::string> names;   // this device's name and the names of its peers
};

// HOME when set and valid text, else USERPROFILE; none without either.
std::optional<std::string> home_from_env();

// `text` with the private parts replaced: the own id by "[oculto]", the home folder by "~",
// "/home/<user>", "/Users/<user>" and "C:\Users\<user>" by "~", each name standing as a word by
// "[oculto]", every value a line of a known form quotes (a name, a path, an error text; not a
// count or a size) by "[oculto]", the id and name of a device seen on the network in a debug line
// of no known form by "[oculto]", MAC addresses by "[mac]", eight-digit short device ids by
// "[oculto]", e-mail addresses by "[e-mail]", IPv4 addresses by "[ip]", and every run of token
// characters that holds a key-like piece (a JSON web token's head, a long hexadecimal or mixed
// word) by "[código]".
std::string redact_log_text(std::string_view text, const LogPrivacy& privacy);

// The forms of status line whose values the excerpt hides, as the code writes them ("{}" for a
// value).
std::span<const std::string_view> log_line_forms();

// The last 200 lines of the log's last 64 KiB (a first line that may be cut dropped), redacted and
// cut to its last 20000 characters; none when the file cannot be read or nothing but white space
// is left.
std::optional<std::string> redact_log(const std::filesystem::path& log, const LogPrivacy& privacy);

}  // namespace tovra
