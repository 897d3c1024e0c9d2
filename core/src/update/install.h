// The last stage of the automatic update: the staged release put over the program's own files
// (each staged file checked again against the validated manifest first, every file copied to a
// temporary name and renamed into place, the replaced ones kept as "<name>.antigo" so that a
// failure undoes everything), the new program started, and, at the next start, the update finished.
//
// install_update runs on a worker thread (the update watcher's or a command's blocking task) under
// the run lock of its UpdateCenter, so a check and an install never overlap and installs run one
// at a time. restart_after_update starts one new program at a time. wait_for_process_exit and
// finish_update run at start-up, before any update thread exists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "update/update_state.h"

namespace tovra {

// The configuration folder followed by "atualizacao-instalada": the version text an install just
// put in place, without a line end.
std::filesystem::path installed_marker_path();

// The configuration folder followed by "atualizacao-antigos": the backups ("<name>.antigo") the
// last install made, one full path a line; the next start deletes those and no other file.
std::filesystem::path installed_backups_path();

// The folder that holds the running executable.
[[nodiscard]] Result<std::filesystem::path> program_folder();
// The running executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// The same path with ".antigo" appended to its file name.
std::filesystem::path old_file_path(const std::filesystem::path& path);

// Where an install puts the staged files. The defaults are the running program's.
struct InstallTarget {
  // The program folder; empty: program_folder().
  std::filesystem::path folder;
  // The running executable, which the package's program file replaces whatever its name; empty:
  // running_executable().
  std::filesystem::path executable;
  // The package's name of the program file, compared without regard to ASCII letter case.
  std::string program = "vantiro";
  std::filesystem::path marker = installed_marker_path();
  std::filesystem::path backups = installed_backups_path();
  // Where the install's log lines go (status_line in the program).
  std::function<void(std::string)> log;
};

// Installs the staged release of the process-wide state into the running program's folder and
// gives the path of the program to start (the new one). A packaged build refuses.
[[nodiscard]] Result<std::filesystem::path> install_update();
// The same on `center`, into `target`.
[[nodiscard]] Result<std::filesystem::path> install_update(UpdateCenter& center,
                                                           const InstallTarget& target);

// Starts `exe` with "--esperar", this process's id and `extra`, detached (a session of its own),
// with the standard descriptors and no other, after giving the file its executable bit; does not
// wait for it. Fails with "não deu para reabrir o Vantiro" (the system's error as cause) when it
// cannot be started (exec failures included), and while another start is being made.
[[nodiscard]] Status restart_after_update(const std::filesystem::path& exe,
                                          const std::vector<std::string>& extra);

// What ends the running program once the new one has started: set by the application (the
// desktop shell, or the windowless daemon's main). It sets the quitting flag, ends any control of
// another computer, releases the single instance, writes the log out and exits; it does not return.
using ProgramEnd = std::function<void()>;
void set_program_end(ProgramEnd end);

// The restart after an install: restart_after_update with "--fundo" when `background`, then the
// program end. On failure the error comes back, the update status leaves "instalando" (the failure
// counts like an install's: "pronta" again, "manual" from the third) and the program goes on.
// One restart at a time: another one meanwhile fails. Without a program end set, nothing starts.
[[nodiscard]] Status restart_into_new_version(const std::filesystem::path& exe, bool background);
[[nodiscard]] Status restart_into_new_version(UpdateCenter& center,
                                              const std::filesystem::path& exe, bool background);

// install_update, then restart_into_new_version with the path it gave.
[[nodiscard]] Status install_and_restart(bool background);

// The process id after the first "--esperar" of `args` (the arguments without the program's name):
// an optional '+' then decimal digits that fit in 32 bits; none otherwise.
std::optional<pid_t> waited_process(const std::vector<std::string>& args);

// With "--esperar <pid>" among `args`, waits until that process has ended, at most `limit`;
// returns at once otherwise.
void wait_for_process_exit(const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// At start-up: deletes the backups the last install made, then, with a marker, deletes it and the
// staging folder and says whether the running version is the installed one: `running` when it is.
std::optional<std::string> finish_update(std::string_view running);
// The same with explicit places (tests).
struct FinishPlaces {
  // The program folder, where the backups lie; empty: program_folder().
  std::filesystem::path folder;
  std::filesystem::path marker = installed_marker_path();
  std::filesystem::path backups = installed_backups_path();
  std::filesystem::path staging = update_staging_dir();
  std::function<void(std::string)> log;
};
std::optional<std::string> finish_update(std::string_view running, const FinishPlaces& places);

// Moving the program into an applications folder belongs to another system: always "só no Mac".
[[nodiscard]] Status move_to_applications();

}  // namespace tovra
