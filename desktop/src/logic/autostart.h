// Start at log-in: an XDG autostart entry, vantiro.desktop in the autostart folder of the user's
// configuration ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), that starts this executable
// with "--fundo". Every call reads or writes the file again; nothing is cached. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The executable an entry's text starts: the first argument of its Exec key, its quoting and
// escapes undone. None when the text has no Exec key or it starts nothing.
std::optional<std::filesystem::path> autostart_entry_executable(std::string_view text);

// After the program moved: when start at log-in is on and either `moved` says so (the update's
// marker) or the entry starts an executable that is no longer there, the entry is written anew for
// `executable`. True when it was. An entry that starts another executable which still exists is
// left alone (another copy of the program the user chose).
[[nodiscard]] Result<bool> refresh_autostart_after_move(const std::filesystem::path& executable,
                                                        bool moved);

}  // namespace tovra::shell
