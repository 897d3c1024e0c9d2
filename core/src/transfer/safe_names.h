// Where received files land and how every name a sending device chooses is made safe: the
// received-files folder, the cleaning of one name, the hidden names a file is written under until
// it is whole, and the creation of a file or folder under the next free name ("nota (1).txt"),
// made atomic by O_EXCL and mkdir so that two arrivals of one name at the same moment never share
// a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"

namespace tovra {

// One XDG user folder (key "XDG_DOWNLOAD_DIR", "XDG_DESKTOP_DIR"...): from the environment, else
// from user-dirs.dirs, with $HOME expanded; else $HOME/<home_leaf>; none when it is not absolute.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, std::string_view home_leaf);

// TOVRA_DOWNLOADS when set to valid UTF-8, taken unchanged (empty: the current folder); else the
// XDG download folder + "Vantiro"; else "./Vantiro".
std::filesystem::path downloads_dir();

// The hidden names a received or dropped file is written under until it is whole:
// ".tovra-recebendo-<pid>-<serial>", the writer's process id and a serial of that process, both in
// decimal. Only names of exactly that form are ever removed as leftovers.
inline constexpr std::string_view kPartialPrefix = ".tovra-recebendo-";

// The writer's process id when `name` is exactly a hidden partial name (the prefix, a process id,
// "-", a serial, nothing after, both numbers without leading zeros); none for any other name.
std::optional<pid_t> partial_file_owner(std::string_view name);

// A new, empty hidden file in `folder` under a partial name, created exclusively (never following
// a link); the path and the open descriptor, which the caller owns.
[[nodiscard]] Result<std::pair<std::filesystem::path, int>> create_partial_file(
    const std::filesystem::path& folder);
// The same for a new, empty folder, made with mkdir.
[[nodiscard]] Result<std::filesystem::path> create_partial_folder(
    const std::filesystem::path& folder);

// Puts the bytes of an open file on the disk (fsync), so that it can take its final name.
[[nodiscard]] Status sync_file(int fd);
// Puts a folder's entries (a new name in it) on the disk; a failure is left unreported, the
// file itself being safe by then.
void sync_folder_entries(const std::filesystem::path& folder);

// One cleaned name, never empty: control characters (below 0x20, DEL, U+0080 to U+009F) become
// "_", trailing dots and spaces go ("arquivo" when nothing is left), and a reserved device stem
// (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, any case) gets a leading "_", so that the
// name is usable on every system a peer runs. A name that begins with the hidden partial prefix
// gets a leading "_" as well: no received name can pass for a partial file.
std::string safe_file_name(std::string_view name);

// "{stem} ({n}){.ext}" for n = 1, 2, ...: the n-th candidate after the name itself.
std::string numbered_name(std::string_view name, uint64_t n);

// A new regular file in `folder` under `name` or the first free numbered name, created with
// O_EXCL (never following a link); the path and the open descriptor, which the caller owns.
[[nodiscard]] Result<std::pair<std::filesystem::path, int>> create_unique_file(
    const std::filesystem::path& folder, std::string_view name);

// Renames `from` into `folder` under `name` or the first free numbered name, never replacing
// anything (a rename that refuses to replace, else a new link, or for a folder an empty folder
// made under the name and replaced by the rename); the final path.
[[nodiscard]] Result<std::filesystem::path> move_to_unique_name(const std::filesystem::path& from,
                                                                const std::filesystem::path& folder,
                                                                std::string_view name);

// The same for a new folder, made with mkdir.
[[nodiscard]] Result<std::filesystem::path> create_unique_folder(
    const std::filesystem::path& folder, std::string_view name);

namespace test_hooks {
// Called before each fsync of sync_file with the descriptor. A result other than 0 fails the step
// as if the call had failed with that errno.
extern int (*disk_sync)(int fd);
// Called before the fsync of sync_folder_entries with the folder.
extern void (*folder_sync)(const std::filesystem::path& folder);
}  // namespace test_hooks

}  // namespace tovra
