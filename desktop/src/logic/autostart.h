// Start at log-in: an XDG autostart entry, vantiro.desktop in the autostart folder of the user's
// configuration ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), that starts this executable
// with "--fundo". Every call reads or writes the file again; nothing is cached. Any thread.
#pragma once

#include <filesystem>

#include "kit/error.h"

namespace tovra::shell {

// The entry's path; an error when neither XDG_CONFIG_HOME nor HOME is set.
[[nodiscard]] Result<std::filesystem::path> autostart_entry_path();

// The entry's text for `executable` (quoted as the desktop-entry format wants).
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry for `executable` (whole, through a temporary file), creating the folder.
[[nodiscard]] Status enable_autostart(const std::filesystem::path& executable);
// Removes the entry; nothing when there is none.
[[nodiscard]] Status disable_autostart();
// Whether an entry exists that is not hidden.
[[nodiscard]] Result<bool> autostart_enabled();

}  // namespace tovra::shell
