#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kit/sha256.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/state_file.h"

namespace tovra {
namespace {

constexpr std::string_view kFileList = "arquivos.txt";
constexpr std::string_view kOldSuffix = ".antigo";
// The name a file is copied under in the program folder before it is renamed into place.
constexpr std::string_view kNewPrefix = ".vantiro-novo-";
constexpr size_t kCopyPiece = 64 * 1024;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A bare file name: no folder part, not "." or "..", no NUL.
bool is_bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The lines of "arquivos.txt": split at LF, a CR before the LF dropped, nothing after a final LF.
std::vector<std::string> file_list_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto read = read_state_file(path);
  if (!read) return std::unexpected(read.error());
  if (read->text) return std::move(*read->text);
  if (read->unusable) return fail(*read->unusable);
  return fail(std::generic_category().message(ENOENT));
}

Status write_text(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(file_system_error("open", path, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(file_system_error("close", path, errno));
  return {};
}

// Reads a whole staged file and checks its size and digest against the manifest's entry.
Status check_staged_file(const std::filesystem::path& path, const FileEntry& entry) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(file_system_error("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(file_system_error("fstat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("não é um arquivo comum");
  if (static_cast<uint64_t>(info.st_size) != entry.tamanho) {
    return fail(fmt::format("tamanho não confere ({} de {} bytes)", info.st_size, entry.tamanho));
  }
  Sha256 digest;
  std::vector<uint8_t> buffer(kCopyPiece);
  uint64_t read_total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("read", path, errno));
    }
    if (n == 0) break;
    read_total += static_cast<uint64_t>(n);
    if (read_total > entry.tamanho) break;
    digest.update(std::span(buffer.data(), static_cast<size_t>(n)));
  }
  if (read_total != entry.tamanho) {
    return fail(fmt::format("tamanho não confere ({} de {} bytes)", read_total, entry.tamanho));
  }
  if (digest.hex() != ascii_lower(entry.sha256)) return fail("sha256 não confere");
  return {};
}

// Copies `from` to `to` (created or emptied, never through a link) with `mode`, checking on the
// way that the bytes are still the entry's, and makes the copy durable.
Status copy_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                    const FileEntry& entry, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(file_system_error("open", from, errno));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(file_system_error("open", to, errno));
  Sha256 digest;
  std::vector<uint8_t> buffer(kCopyPiece);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("read", from, errno));
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > entry.tamanho) return fail("arquivo maior que o anunciado");
    digest.update(std::span(buffer.data(), static_cast<size_t>(n)));
    const uint8_t* at = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.get(), at, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(file_system_error("write", to, errno));
      }
      at += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (copied != entry.tamanho) {
    return fail(fmt::format("arquivo incompleto ({} de {} bytes)", copied, entry.tamanho));
  }
  if (digest.hex() != ascii_lower(entry.sha256)) return fail("sha256 não confere");
  if (::fchmod(out.get(), mode) != 0)
    return std::unexpected(file_system_error("fchmod", to, errno));
  if (::fsync(out.get()) != 0) return std::unexpected(file_system_error("fsync", to, errno));
  if (::close(out.release()) != 0) return std::unexpected(file_system_error("close", to, errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// The executable bits added wherever the file may be read.
mode_t with_exec_bits(mode_t mode) {
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return mode;
}

// What one install did to the program folder, in order, for the undo.
struct InstallJournal {
  std::vector<std::filesystem::path> set_aside;  // targets moved to their ".antigo" names
  std::vector<std::filesystem::path> copied;     // targets written from the package
};

// Puts everything back: every file written is removed, every file moved aside comes back under
// its name. Best effort: a step that fails leaves its file where it is.
void undo(const InstallJournal& journal) {
  std::error_code ignored;
  for (const auto& path : journal.copied) {
    bool had_old = std::find(journal.set_aside.begin(), journal.set_aside.end(), path) !=
                   journal.set_aside.end();
    // A replaced file is restored by one rename over the new one, so its name never goes missing.
    if (!had_old) std::filesystem::remove(path, ignored);
  }
  for (const auto& path : journal.set_aside) {
    std::filesystem::rename(old_file_path(path), path, ignored);
  }
}

struct Staged {
  std::string versao;
  std::filesystem::path folder;
  std::vector<FileEntry> files;
};

// The names to install: the staged list, which must be exactly the validated manifest's entries
// in their order, each staged file still of the announced size and digest.
Result<std::vector<std::string>> checked_file_list(const Staged& staged) {
  auto text = read_text(staged.folder / kFileList);
  if (!text) return std::unexpected(text.error().context(std::string(kFileList)));
  std::vector<std::string> names = file_list_lines(*text);
  if (names.empty()) return fail("a atualização não tem arquivos: nada foi instalado");
  if (names.size() != staged.files.size()) {
    return fail(fmt::format("{} não confere com o manifesto", kFileList));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != staged.files[i].nome) {
      return fail(fmt::format("{} não confere com o manifesto", kFileList));
    }
    if (!is_bare_name(names[i])) return fail(fmt::format("nome de arquivo recusado: {}", names[i]));
  }
  for (const FileEntry& entry : staged.files) {
    if (auto checked = check_staged_file(staged.folder / entry.nome, entry); !checked) {
      return std::unexpected(checked.error().context(fmt::format("conferindo {}", entry.nome)));
    }
  }
  return names;
}

// Copies every staged file into the program folder; on failure everything done is undone.
Status install_files(const Staged& staged, const std::filesystem::path& folder,
                     const std::filesystem::path& executable, std::string_view program,
                     InstallJournal& journal) {
  const std::string program_name = ascii_lower(program);
  for (const FileEntry& entry : staged.files) {
    std::filesystem::path target =
        ascii_lower(entry.nome) == program_name ? executable : folder / entry.nome;
    std::filesystem::path temporary =
        target.parent_path() / (std::string(kNewPrefix) + target.filename().string());
    struct stat info {};
    const bool exists = ::lstat(target.c_str(), &info) == 0;
    mode_t mode = exists && S_ISREG(info.st_mode) ? (info.st_mode & 07777) : 0644;
    if (target == executable) mode = with_exec_bits(mode);

    if (auto copied = copy_checked(staged.folder / entry.nome, temporary, entry, mode); !copied) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      undo(journal);
      return std::unexpected(
          copied.error().context(fmt::format("não deu para copiar {}", entry.nome)));
    }
    if (exists) {
      std::filesystem::path old = old_file_path(target);
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
      if (::rename(target.c_str(), old.c_str()) != 0) {
        Error cause = file_system_error("rename", target, errno);
        std::filesystem::remove(temporary, ignored);
        undo(journal);
        return std::unexpected(
            cause.context(fmt::format("não deu para liberar {}", target.string())));
      }
      journal.set_aside.push_back(target);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      Error cause = file_system_error("rename", temporary, errno);
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      undo(journal);
      return std::unexpected(cause.context(fmt::format("não deu para copiar {}", entry.nome)));
    }
    journal.copied.push_back(target);
  }
  sync_folder(folder);
  if (executable.parent_path() != folder) sync_folder(executable.parent_path());
  return {};
}

std::mutex program_end_mutex;
ProgramEnd program_end;

// Set from the start of a restart into the new version until it fails (or its end returns).
std::atomic<bool> restart_begun{false};

// The failure of an install or of the restart after it: counted against the version ("pronta"
// again, "manual" from the third, which also drops the staged release), the status set.
void count_install_failure(UpdateCenter& center, const std::string& versao,
                           const std::string& baixar) {
  ReleaseNotes notas = center.with_state(
      [](UpdateState& state) { return state.known ? state.known->notas : ReleaseNotes{}; });
  UpdateStatus next = center.count_failure(versao, baixar, UpdateStatus::pronta(versao, notas));
  center.with_state([&](UpdateState& state) {
    state.installed.reset();
    if (next.estado == UpdateEstado::manual) state.staged.reset();
  });
  center.set_status(std::move(next));
}

}  // namespace

std::filesystem::path installed_marker_path() { return config_dir() / "atualizacao-instalada"; }

std::filesystem::path installed_backups_path() { return config_dir() / "atualizacao-antigos"; }

Result<std::filesystem::path> running_executable() {
  // Read once: after an install the running file carries its ".antigo" name.
  static const Result<std::filesystem::path> executable = []() -> Result<std::filesystem::path> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return path;
  }();
  return executable;
}

Result<std::filesystem::path> program_folder() {
  auto executable = running_executable();
  if (!executable) return std::unexpected(executable.error());
  if (!executable->has_parent_path() || executable->parent_path() == *executable) {
    return fail("programa sem pasta");
  }
  return executable->parent_path();
}

std::filesystem::path old_file_path(const std::filesystem::path& path) {
  if (!path.has_filename()) return path / std::string(kOldSuffix);
  std::filesystem::path old = path;
  old.replace_filename(path.filename().string() + std::string(kOldSuffix));
  return old;
}

Result<std::filesystem::path> install_update() {
  if (is_packaged()) return fail("instalado pela loja: quem atualiza é a loja");
  InstallTarget target;
  target.log = [](std::string line) { status_line(std::move(line)); };
  return install_update(update_center(), target);
}

Result<std::filesystem::path> install_update(UpdateCenter& center, const InstallTarget& target) {
  std::lock_guard run(center.run_lock());
  struct Found {
    std::optional<Staged> staged;
    std::optional<std::string> installed;
    std::string baixar;
  };
  Found found = center.with_state([](UpdateState& state) {
    Found out;
    if (state.staged)
      out.staged = Staged{state.staged->versao, state.staged->folder, state.staged->files};
    out.installed = state.installed;
    out.baixar = state.known ? state.known->baixar : default_download_page();
    return out;
  });
  if (!found.staged) return fail("nenhuma versão pronta");
  // An install that already succeeded waits for its restart: installing the same files again
  // would put the new version in place of the backups of the old one.
  if (found.installed) {
    return fail(fmt::format("a atualização {} já está instalada: falta reabrir o Vantiro",
                            *found.installed));
  }
  const Staged& staged = *found.staged;
  center.set_status(UpdateStatus::instalando(staged.versao));
  if (target.log) target.log(fmt::format("instalando a atualização {}", staged.versao));

  auto failed = [&](const Error& error) -> Result<std::filesystem::path> {
    if (target.log) {
      target.log(fmt::format("atualização {} não instalada: {}", staged.versao, error.chain()));
    }
    count_install_failure(center, staged.versao, found.baixar);
    return std::unexpected(error);
  };

  auto names = checked_file_list(staged);
  if (!names) return failed(names.error());

  std::filesystem::path folder = target.folder;
  if (folder.empty()) {
    auto own = program_folder();
    if (!own) return failed(own.error());
    folder = *own;
  }
  std::filesystem::path executable = target.executable;
  if (executable.empty()) {
    auto own = running_executable();
    if (!own) return failed(own.error());
    executable = *own;
  }

  InstallJournal journal;
  if (auto done = install_files(staged, folder, executable, target.program, journal); !done) {
    return failed(done.error());
  }

  // The next start deletes these backups and no other file.
  std::string backups;
  for (const auto& path : journal.set_aside) {
    if (!backups.empty()) backups += '\n';
    backups += old_file_path(path).string();
  }
  (void)write_text(target.backups, backups);
  (void)write_text(target.marker, staged.versao);
  center.with_state([&](UpdateState& state) { state.installed = staged.versao; });
  return executable;
}

void set_program_end(ProgramEnd end) {
  std::lock_guard lock(program_end_mutex);
  program_end = std::move(end);
}

Status restart_into_new_version(const std::filesystem::path& exe, bool background) {
  return restart_into_new_version(update_center(), exe, background);
}

Status restart_into_new_version(UpdateCenter& center, const std::filesystem::path& exe,
                                bool background) {
  if (restart_begun.exchange(true)) {
    return std::unexpected(
        Error("o Vantiro já está reabrindo").context("não deu para reabrir o Vantiro"));
  }
  ProgramEnd end;
  {
    std::lock_guard lock(program_end_mutex);
    end = program_end;
  }
  std::vector<std::string> extra;
  if (background) extra.emplace_back("--fundo");
  Status started = end ? restart_after_update(exe, extra)
                       : Status(std::unexpected(Error("o programa não tem como terminar")
                                                    .context("não deu para reabrir o Vantiro")));
  if (!started) {
    // The new files are in place already: the release stays "instalando" until the new program
    // runs, and the record of the install stays, so no second install moves the new files over
    // the backups of the old ones (the only way back) before a start has confirmed it.
    auto installed = center.with_state([](UpdateState& state) { return state.installed; });
    if (installed) center.set_status(UpdateStatus::instalando(*installed));
    restart_begun.store(false);
    return started;
  }
  end();
  // Only an end that returns (a test's) comes back here.
  restart_begun.store(false);
  return {};
}

Status install_and_restart(bool background) {
  auto exe = install_update();
  if (!exe) return std::unexpected(exe.error());
  return restart_into_new_version(*exe, background);
}

std::optional<std::string> finish_update(std::string_view running) {
  FinishPlaces places;
  places.log = [](std::string line) { status_line(std::move(line)); };
  return finish_update(running, places);
}

std::optional<std::string> finish_update(std::string_view running, const FinishPlaces& places) {
  // Only the backups the last install listed go, only its ".antigo" files in the program's
  // folder, and only once the version it installed is the one running: the backups of a release
  // not confirmed running are the way back to it.
  std::filesystem::path folder = places.folder;
  if (folder.empty()) folder = program_folder().value_or(std::filesystem::path());
  auto marker = read_text(places.marker);
  const bool confirmed = marker && trim_unicode_space(*marker) == running;
  if (auto listed = read_text(places.backups); confirmed && listed) {
    for (const std::string& line : file_list_lines(*listed)) {
      std::filesystem::path path(line);
      if (folder.empty() || path.parent_path() != folder ||
          !path.filename().string().ends_with(kOldSuffix)) {
        continue;
      }
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove(places.backups, ignored);
  }
  if (!marker) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(places.marker, ignored);
  std::filesystem::remove_all(places.staging, ignored);
  std::string_view installed = trim_unicode_space(*marker);
  if (installed != running) {
    if (places.log) {
      places.log(fmt::format("a atualização para {} não ficou: abriu a {}", installed, running));
    }
    return std::nullopt;
  }
  if (places.log) places.log(fmt::format("atualizado para {}", running));
  return std::string(running);
}

Status move_to_applications() { return fail("só no Mac"); }

}  // namespace tovra
