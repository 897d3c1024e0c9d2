// Where the state files live: the configuration folder, found anew at every call, and the one-time
// copy of the state files into a packaged build's folder. Any thread may call these.
//
// This build is never packaged: `package_family_name` gives none, so `config_dir` is TOVRA_HOME or
// the user's XDG configuration folder joined with "tovra", and the migration never runs there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kit/error.h"

namespace tovra {

// TOVRA_HOME unchanged when it is set and valid UTF-8; else the packaged folder; else the ordinary
// folder; else "./tovra". Only computes the path: the first writer creates the folder.
std::filesystem::path config_dir();

// The folder the ordinary build uses: $XDG_CONFIG_HOME/tovra, else ~/.config/tovra; none when no
// home folder can be found.
std::optional<std::filesystem::path> ordinary_config_dir();

// The running process's package name, computed once; always none in this build.
const std::optional<std::string>& package_family_name();
bool is_packaged();

// The packaged build's folder; none when not packaged. Runs `migrate_config` once per process
// before it first returns a path.
std::optional<std::filesystem::path> packaged_config_dir();

// Copies the ordinary build's state files into `destination` unless `destination` already holds an
// identity.json or the ordinary folder holds none. Every failure is ignored.
void migrate_config(const std::filesystem::path& destination);
// The same copy from an explicit source folder.
void migrate_config_from(const std::filesystem::path& source,
                         const std::filesystem::path& destination);

// Refuses an existing configuration folder that another user owns or that its group or others may
// change: it holds the private key and the list of paired devices. A missing folder, a path that
// is not a folder and the empty path (the current directory) pass; the steps that create or read
// them report their own failures.
[[nodiscard]] Status check_config_folder(const std::filesystem::path& folder);

// Creates the configuration folder with its missing parents; a folder this call creates gets mode
// 0700, since it will hold the private key. An existing folder must pass check_config_folder; when
// others may still read or enter it, it is made 0700 as well, and the status line says so once
// (the next call finds it private). An empty path (the current directory) needs nothing.
[[nodiscard]] Status create_config_folder(const std::filesystem::path& folder);

// Takes the group's and other users' permissions off `path` and, for a folder, off everything
// under it; symbolic links are neither followed nor changed. What cannot be changed is left as it
// is. For the folders the program keeps private data in, whoever created what is inside.
void keep_private(const std::filesystem::path& path);

}  // namespace tovra
