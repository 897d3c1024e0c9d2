// The last stage of the automatic update: the staged release put over the program's own files, the
// new program started, and, at the next start, the update finished or undone.
//
// The install survives a kill at any step. Before the first change it writes a journal into the
// program folder (".vantiro-atualizacao": the version, the phase, and the files in the order they
// are replaced, each marked with whether an old file stood under its name). Then every new file is
// copied under a temporary name (".vantiro-novo-<name>") and every old one gets a backup
// "<name>.antigo" (a hard link, or a copy where links are impossible) while keeping its name; the
// journal turns to the swapping phase; each new file then replaces the old one by one rename, the
// program file last. The next start reads the journal: while a temporary copy is left it undoes the
// install (the journal turns to the undoing phase first, so an undo cut short is taken up again),
// once every file is in place the install stands; the backups and the journal go when the program
// starts again from the program folder. Only the running user's own journal and backups (regular
// files with no other name, which no one else may write), in a program folder that no one else
// can write, are ever acted on, and no install goes into a folder others can write.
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

// The folder that holds the running executable.
[[nodiscard]] Result<std::filesystem::path> program_folder();
// The running executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// The same path with ".antigo" appended to its file name.
std::filesystem::path old_file_path(const std::filesystem::path& path);

// Why no install goes into `folder`: "a pasta {folder} pode ser alterada por outros usuários" when
// its group or others may write in it (another user could plant a journal or a backup there that
// the next start would act on), or the system's error when it cannot be looked at. None: an
// install may go there.
std::optional<std::string> install_folder_refusal(const std::filesystem::path& folder);
// Whether `folder` is a folder that its group or others may write in.
bool folder_open_to_others(const std::filesystem::path& folder);

// The steps an install and its recovery take on files, one call each, so that a test can stop the
// sequence after any of them. The methods do the real thing.
class InstallFileSystem {
 public:
  virtual ~InstallFileSystem() = default;
  // Creates `to` (or empties it; never through a link) holding `text`, mode 0644, made durable.
  virtual Status write(const std::filesystem::path& to, std::string_view text);
  // Copies `from` into `to` (created or emptied, never through a link) with `mode`, made durable;
  // with an `entry`, the bytes must be of its size and digest.
  virtual Status copy(const std::filesystem::path& from, const std::filesystem::path& to,
                      const FileEntry* entry, mode_t mode);
  virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file or a link; an absent one, or a folder (never removed), counts as removed.
  virtual Status remove(const std::filesystem::path& path);
  // Makes the folder's entries durable; errors are ignored.
  virtual void sync_folder(const std::filesystem::path& folder);
};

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
  // Where the install's log lines go (status_line in the program).
  std::function<void(std::string)> log;
  // The file steps; none: the real ones.
  InstallFileSystem* file_system = nullptr;
};

// Installs the staged release of the process-wide state into the running program's folder and
// gives the path of the program to start (the new one). A packaged build refuses, and so does a
// program folder that others can write (install_folder_refusal), before anything is touched.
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

// At start-up: finishes or undoes an install that was cut short, deletes the backups and the
// journal of an install whose files are all in place once the program runs again (its version is
// the one running, or the running program was started from the program folder, whatever version
// it reports: a release need not replace the program), removes temporary copies left in the
// program folder, then, with a marker, deletes it and the staging folder and says whether the
// running version is the installed one: `running` when it is. When it is not, the install did not
// take and counts as a failed install of the marker's version, in a count kept across starts
// (update_failures_path) that the update state takes: a release that leaves the running version
// as it was is installed again at most until its third failure, and is then left to the user
// ("manual"), instead of being installed, and the program restarted, after every start.
//
// Only the running user's own install is acted on: the journal must be a regular file of the
// user's with no other name, which neither group nor others may write, in a program folder that
// neither group nor others can write (otherwise the folder is left as it is); a backup is renamed
// back only when it is such a file too.
std::optional<std::string> finish_update(std::string_view running);
// The same with explicit places (tests).
struct FinishPlaces {
  // The program folder, where the journal and the backups lie; empty: program_folder().
  std::filesystem::path folder;
  std::filesystem::path marker = installed_marker_path();
  std::filesystem::path staging = update_staging_dir();
  std::function<void(std::string)> log;
  // The file steps; none: the real ones.
  InstallFileSystem* file_system = nullptr;
  // The running program's file (followed where it is a link): whether it lies in the folder.
  std::filesystem::path running_program = "/proc/self/exe";
  // Where installs that did not take are counted across starts, and the update state that takes
  // that count; either empty: none is counted.
  std::filesystem::path failures{};
  UpdateCenter* center = nullptr;
};
std::optional<std::string> finish_update(std::string_view running, const FinishPlaces& places);

// Moving the program into an applications folder belongs to another system: always "só no Mac".
[[nodiscard]] Status move_to_applications();

}  // namespace tovra
