// The user's choice whether updates install by themselves (atualizacao.json) and the marker that
// asks the next start to register start at log-in again. Each call touches one small file; any
// thread. How long the user has been away from keyboard and mouse is in input/x11_idle.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/error.h"
#include "update/update_state.h"

namespace tovra {

// The configuration folder followed by "atualizacao.json".
std::filesystem::path update_prefs_path();

// The stored flag. With no file (or a configuration folder that cannot be read), true: automatic
// updates are on until the user turns them off. A damaged file does not turn them back on: it gives
// the last choice this process read or wrote, and true only when it has seen none.
bool read_update_prefs();

// Writes {"automatica":true} or {"automatica":false} through the state-file writer (a temporary
// sibling renamed over the file, so no reader ever meets half a file), then publishes `changed`.
// The newest manifest the file holds stays.
[[nodiscard]] Status write_update_prefs(bool automatica);

// The newest manifest a check has seen, kept in the same file under "mais_recente" so that an
// older one served again is refused after a restart too:
// {"automatica":true,"mais_recente":{"versao":"0.5.0","data":"2026-03-01"}}. A file without it
// (as earlier versions wrote it) or with anything else under it holds none.
std::optional<NewestManifest> parse_newest_manifest(std::string_view text);
std::optional<NewestManifest> read_newest_manifest(const std::filesystem::path& path);
// Records `newest` in the file at `path`, keeping its flag (a damaged file is kept aside, as the
// flag's own write does). Publishes nothing.
[[nodiscard]] Status write_newest_manifest(const std::filesystem::path& path,
                                           const NewestManifest& newest);

// The flag of a file's text: an object with the boolean "automatica" exactly once (other members
// skipped) or an array holding only that boolean, white space around it; none for anything else.
std::optional<bool> parse_update_prefs(std::string_view text);

// Whether the marker "atualizacao-movido" existed in the configuration folder; it is gone after.
bool take_moved_marker();

}  // namespace tovra
