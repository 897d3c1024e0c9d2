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
// way, with an `entry`, that the bytes are still the entry's, and makes the copy durable.
Status copy_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                    const FileEntry* entry, mode_t mode) {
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
    if (entry && copied > entry->tamanho) return fail("arquivo maior que o anunciado");
    if (entry) digest.update(std::span(buffer.data(), static_cast<size_t>(n)));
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
  if (entry && copied != entry->tamanho) {
    return fail(fmt::format("arquivo incompleto ({} de {} bytes)", copied, entry->tamanho));
  }
  if (entry && digest.hex() != ascii_lower(entry->sha256)) return fail("sha256 não confere");
  if (::fchmod(out.get(), mode) != 0)
    return std::unexpected(file_system_error("fchmod", to, errno));
  if (::fsync(out.get()) != 0) return std::unexpected(file_system_error("fsync", to, errno));
  if (::close(out.release()) != 0) return std::unexpected(file_system_error("close", to, errno));
  return {};
}

// The executable bits added wherever the file may be read.
mode_t with_exec_bits(mode_t mode) {
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return mode;
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Why a file of the program folder (never followed) is not one this user's install made and
// alone may have changed: none when it is a regular file of the user, with no other name (a hard
// link made while the folder was open to others could be changed through that name), which no one
// else may write.
std::optional<std::string_view> not_sole_own_file(const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return "não é um arquivo comum do usuário";
  }
  if (info.st_nlink != 1) return "o arquivo tem outro nome além deste";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "outros usuários podem alterar o arquivo";
  return std::nullopt;
}

bool is_sole_own_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !not_sole_own_file(info);
}

// Whether two names (never followed) are names of one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat a_info {};
  struct stat b_info {};
  return ::lstat(a.c_str(), &a_info) == 0 && ::lstat(b.c_str(), &b_info) == 0 &&
         a_info.st_dev == b_info.st_dev && a_info.st_ino == b_info.st_ino;
}

// The journal of one install, kept in the program folder from before its first change until the
// installed version runs (or the install is undone). Its text, one fact a line:
//   vantiro-atualizacao 1
//   versao <the version installed>
//   fase preparando|trocando|desfazendo
//   arquivo <1 when an old file stood under the name, else 0> <name>   (one line per file)
// The files are listed in the order of their renames, the program file last. The names are bare
// names in the folder; nothing else is ever read from the journal, so a damaged or forged one can
// touch nothing outside the folder.
enum class JournalPhase {
  preparing,  // new files being copied, backups being made: no name replaced yet
  swapping,   // every copy and backup made: the renames under way or done
  undoing,    // the install is being undone
};

struct JournalFile {
  std::string name;
  bool had_old = false;
};

struct Journal {
  std::string versao;
  JournalPhase phase = JournalPhase::preparing;
  std::vector<JournalFile> files;
};

constexpr std::string_view kJournalName = ".vantiro-atualizacao";
constexpr std::string_view kJournalHeader = "vantiro-atualizacao 1";

std::string_view phase_word(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::preparing:
      return "preparando";
    case JournalPhase::swapping:
      return "trocando";
    case JournalPhase::undoing:
      return "desfazendo";
  }
  return "preparando";
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

// A name the journal may list: a bare name of the folder that is none of the install's own.
bool is_journal_file_name(std::string_view name) {
  return is_bare_name(name) && !has_control(name) && !name.starts_with(kNewPrefix) &&
         name != kJournalName && !name.ends_with(kOldSuffix);
}

std::string journal_text(const Journal& journal) {
  std::string text = fmt::format("{}\nversao {}\nfase {}\n", kJournalHeader, journal.versao,
                                 phase_word(journal.phase));
  for (const JournalFile& file : journal.files) {
    text += fmt::format("arquivo {} {}\n", file.had_old ? 1 : 0, file.name);
  }
  return text;
}

Result<Journal> parse_journal(std::string_view text) {
  std::vector<std::string> lines = file_list_lines(text);
  if (lines.size() < 4 || lines[0] != kJournalHeader) return fail("cabeçalho desconhecido");
  Journal journal;
  if (!lines[1].starts_with("versao ")) return fail("sem versão");
  journal.versao = lines[1].substr(7);
  if (journal.versao.empty() || has_control(journal.versao)) return fail("versão inválida");
  if (lines[2] == "fase preparando") {
    journal.phase = JournalPhase::preparing;
  } else if (lines[2] == "fase trocando") {
    journal.phase = JournalPhase::swapping;
  } else if (lines[2] == "fase desfazendo") {
    journal.phase = JournalPhase::undoing;
  } else {
    return fail("fase desconhecida");
  }
  for (size_t i = 3; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    JournalFile file;
    if (line.starts_with("arquivo 0 ")) {
      file.had_old = false;
    } else if (line.starts_with("arquivo 1 ")) {
      file.had_old = true;
    } else {
      return fail(fmt::format("linha {} inválida", i + 1));
    }
    file.name = std::string(line.substr(10));
    if (!is_journal_file_name(file.name)) return fail(fmt::format("linha {} inválida", i + 1));
    for (const JournalFile& earlier : journal.files) {
      if (earlier.name == file.name) return fail(fmt::format("linha {} repetida", i + 1));
    }
    journal.files.push_back(std::move(file));
  }
  return journal;
}

std::filesystem::path new_copy_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(kNewPrefix) + std::string(name));
}

std::filesystem::path backup_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kOldSuffix));
}

// Where a backup is copied before it is renamed to its name, where no link can be made.
std::filesystem::path backup_copy_path(const std::filesystem::path& folder, std::string_view name) {
  return new_copy_path(folder, std::string(name) + std::string(kOldSuffix));
}

// Replaces the journal in one rename, durably.
Status write_journal(InstallFileSystem& fs, const std::filesystem::path& folder,
                     const Journal& journal) {
  std::filesystem::path temporary = new_copy_path(folder, kJournalName);
  Status done = fs.write(temporary, journal_text(journal));
  if (done) done = fs.rename(temporary, folder / kJournalName);
  if (!done) {
    (void)fs.remove(temporary);
    return done;
  }
  fs.sync_folder(folder);
  return {};
}

// The first error of a sequence of best-effort steps.
struct FirstError {
  std::optional<Error> error;
  void note(const Status& status) {
    if (!status && !error) error = status.error();
  }
};

// Undoes an install as its journal records it, whatever step it stopped at, and removes the journal
// once every step has succeeded (otherwise it stays, so that the next start tries again). An
// install that had begun its renames is first marked as being undone, so that an undo cut short
// goes on being an undo.
Status undo_install(InstallFileSystem& fs, const std::filesystem::path& folder, Journal journal) {
  FirstError first;
  if (journal.phase == JournalPhase::swapping) {
    journal.phase = JournalPhase::undoing;
    if (auto marked = write_journal(fs, folder, journal); !marked) return marked;
  }
  for (const JournalFile& file : journal.files) {
    first.note(fs.remove(new_copy_path(folder, file.name)));
    first.note(fs.remove(backup_copy_path(folder, file.name)));
    const std::filesystem::path target = folder / file.name;
    const std::filesystem::path backup = backup_path(folder, file.name);
    if (journal.phase == JournalPhase::preparing) {
      // No name was replaced: the old files stand, their backups go.
      if (file.had_old) first.note(fs.remove(backup));
      continue;
    }
    if (file.had_old) {
      if (!exists_no_follow(backup)) continue;
      if (same_file(backup, target)) {
        // A second name of the very file under the name, which was never replaced: it goes.
        first.note(fs.remove(backup));
        continue;
      }
      if (!is_sole_own_file(backup)) {
        // Not a backup this user's install made and alone could change (a link, a folder, a file
        // with another name, another user's file): it never takes the program's place, and the
        // journal stays for whoever looks into it.
        first.note(fail(fmt::format("cópia da versão anterior recusada: {}", backup.string())));
        continue;
      }
      // One rename puts the old file back over the new one.
      first.note(fs.rename(backup, target));
      first.note(fs.remove(backup));
    } else {
      first.note(fs.remove(target));
    }
  }
  fs.sync_folder(folder);
  if (first.error) return std::unexpected(*first.error);
  if (auto removed = fs.remove(folder / kJournalName); !removed) return removed;
  fs.sync_folder(folder);
  return {};
}

// The backups and the journal of an install whose version runs: the install is over.
Status drop_backups(InstallFileSystem& fs, const std::filesystem::path& folder,
                    const Journal& journal) {
  FirstError first;
  for (const JournalFile& file : journal.files) {
    if (file.had_old) first.note(fs.remove(backup_path(folder, file.name)));
  }
  fs.sync_folder(folder);
  if (first.error) return std::unexpected(*first.error);
  if (auto removed = fs.remove(folder / kJournalName); !removed) return removed;
  fs.sync_folder(folder);
  return {};
}

// Every temporary copy an install leaves in `folder` (files and links, never a folder).
void remove_new_copies(InstallFileSystem& fs, const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kNewPrefix)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      found.push_back(it->path());
    }
  }
  for (const auto& path : found) (void)fs.remove(path);
  if (!found.empty()) fs.sync_folder(folder);
}

// Whether the running program (`running_program`, followed) was started from `folder`: it is the
// file of the folder under its own name, and that name is none of an install's own (a backup, a
// temporary copy).
bool runs_from_folder(const std::filesystem::path& folder,
                      const std::filesystem::path& running_program) {
  if (running_program.empty()) return false;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(running_program, error);
  if (error || !real.has_filename() || !is_journal_file_name(real.filename().string())) {
    return false;
  }
  struct stat running {};
  struct stat named {};
  struct stat real_folder {};
  struct stat own_folder {};
  return ::stat(running_program.c_str(), &running) == 0 &&
         ::lstat((folder / real.filename()).c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino &&
         ::stat(real.parent_path().c_str(), &real_folder) == 0 &&
         ::stat(folder.c_str(), &own_folder) == 0 && real_folder.st_dev == own_folder.st_dev &&
         real_folder.st_ino == own_folder.st_ino;
}

// What the next start does with the journal in `folder`, a folder no one else can write: undoes
// an install cut short before all its files were in place, drops the backups of an install that
// now runs.
void recover_install(InstallFileSystem& fs, const std::filesystem::path& folder,
                     std::string_view running, const std::filesystem::path& running_program,
                     const std::function<void(std::string)>& log) {
  const std::filesystem::path path = folder / kJournalName;
  auto read = read_state_file(path);
  if (read && read->absent()) return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (read) read = std::unexpected(file_system_error("lstat", path, errno));
  } else if (auto why = not_sole_own_file(info)) {
    // Not a journal this user's install wrote and alone could change: nothing it says is done,
    // and this name of it goes, so that it blocks no later install.
    if (log) log(fmt::format("diário da atualização ignorado: {}", *why));
    (void)fs.remove(path);
    fs.sync_folder(folder);
    return;
  }
  if (!read) {
    // Unread is not untrusted: it stays for a start that can read it.
    if (log) log(fmt::format("diário da atualização não lido: {}", read.error().chain()));
    return;
  }
  Result<Journal> journal =
      read->unusable ? Result<Journal>(fail(*read->unusable)) : parse_journal(*read->text);
  if (!journal) {
    // Nothing it says can be trusted: it goes, and every other file stays as it is.
    if (log) log(fmt::format("diário da atualização ilegível: {}", journal.error().chain()));
    (void)fs.remove(path);
    fs.sync_folder(folder);
    return;
  }
  bool in_place = journal->phase == JournalPhase::swapping;
  for (const JournalFile& file : journal->files) {
    if (exists_no_follow(new_copy_path(folder, file.name))) in_place = false;
  }
  if (!in_place) {
    auto undone = undo_install(fs, folder, *journal);
    if (log) {
      log(undone
              ? fmt::format("atualização {} interrompida: a versão anterior ficou", journal->versao)
              : fmt::format("atualização {} interrompida: não deu para desfazer: {}",
                            journal->versao, undone.error().chain()));
    }
    return;
  }
  // Every new file is in place. Its backups are the way back until the program runs again after
  // the install: the version it reports is the installed one, or it was started from the program
  // folder (a release that leaves the program as it was, a manifest whose version text differs
  // from the program's, a file put back by hand). This runs at start-up only, so a journal found
  // here was written before this program started.
  if (trim_unicode_space(journal->versao) != trim_unicode_space(running)) {
    if (!runs_from_folder(folder, running_program)) return;
    if (log) {
      log(fmt::format("atualização {} no lugar; a versão que roda é a {}", journal->versao,
                      running));
    }
  }
  if (auto dropped = drop_backups(fs, folder, *journal); !dropped && log) {
    log(fmt::format("cópias da versão anterior não apagadas: {}", dropped.error().chain()));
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

// One file of the install: the staged entry and the name it takes in the program folder.
struct Planned {
  const FileEntry* entry;
  JournalFile file;
  mode_t mode;
};

// Puts every staged file in place, journaled so that a kill at any step leaves an install that the
// next start finishes or undoes; a failure undoes everything at once. The program file goes last,
// so a folder whose program is new holds the whole new release.
Status install_files(InstallFileSystem& fs, const Staged& staged,
                     const std::filesystem::path& folder, const std::filesystem::path& executable,
                     std::string_view program, const std::filesystem::path& marker) {
  if (executable.parent_path() != folder) {
    return fail(
        fmt::format("o programa {} não está na pasta {}", executable.string(), folder.string()));
  }
  if (auto refusal = install_folder_refusal(folder)) return fail(*refusal);
  if (exists_no_follow(folder / kJournalName)) {
    return fail("a instalação anterior ainda não foi confirmada: falta reabrir o Vantiro");
  }
  const std::string program_name = ascii_lower(program);
  std::vector<Planned> plan;
  std::optional<Planned> program_file;
  for (const FileEntry& entry : staged.files) {
    const bool is_program = ascii_lower(entry.nome) == program_name;
    std::string name = is_program ? executable.filename().string() : entry.nome;
    if (!is_journal_file_name(name)) return fail(fmt::format("nome de arquivo recusado: {}", name));
    for (const Planned& earlier : plan) {
      if (earlier.file.name == name) return fail(fmt::format("nome repetido: {}", name));
    }
    struct stat info {};
    const bool had_old = ::lstat((folder / name).c_str(), &info) == 0;
    mode_t mode = had_old && S_ISREG(info.st_mode) ? (info.st_mode & 07777) : 0644;
    if (is_program) mode = with_exec_bits(mode);
    Planned planned{&entry, JournalFile{std::move(name), had_old}, mode};
    if (is_program && !program_file) {
      program_file = std::move(planned);
    } else {
      plan.push_back(std::move(planned));
    }
  }
  if (program_file) plan.push_back(std::move(*program_file));

  Journal journal{staged.versao, JournalPhase::preparing, {}};
  for (const Planned& planned : plan) journal.files.push_back(planned.file);
  if (auto written = write_journal(fs, folder, journal); !written) {
    return std::unexpected(
        written.error().context("não deu para escrever o diário da atualização"));
  }
  auto undo_with = [&](Error error) -> Status {
    (void)fs.remove(marker);
    (void)undo_install(fs, folder, journal);
    return std::unexpected(std::move(error));
  };

  for (const Planned& planned : plan) {
    const std::string& name = planned.file.name;
    const std::filesystem::path target = folder / name;
    if (auto copied = fs.copy(staged.folder / planned.entry->nome, new_copy_path(folder, name),
                              planned.entry, planned.mode);
        !copied) {
      return undo_with(
          copied.error().context(fmt::format("não deu para copiar {}", planned.entry->nome)));
    }
    if (!planned.file.had_old) continue;
    // The old file keeps its name; its backup is a second name for it, or a copy.
    const std::filesystem::path backup = backup_path(folder, name);
    Status kept = fs.remove(backup);
    if (kept) kept = fs.link(target, backup);
    if (!kept) {
      struct stat info {};
      mode_t mode = ::lstat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
      const std::filesystem::path copy = backup_copy_path(folder, name);
      kept = fs.copy(target, copy, nullptr, mode);
      if (kept) kept = fs.rename(copy, backup);
    }
    if (!kept) {
      return undo_with(
          kept.error().context(fmt::format("não deu para liberar {}", target.string())));
    }
  }
  fs.sync_folder(folder);

  journal.phase = JournalPhase::swapping;
  if (auto written = write_journal(fs, folder, journal); !written) {
    return undo_with(written.error().context("não deu para escrever o diário da atualização"));
  }
  // The version the next start should find running; a failure to write it is left to the journal.
  (void)fs.write(marker, staged.versao);
  for (const Planned& planned : plan) {
    const std::string& name = planned.file.name;
    if (auto renamed = fs.rename(new_copy_path(folder, name), folder / name); !renamed) {
      return undo_with(
          renamed.error().context(fmt::format("não deu para copiar {}", planned.entry->nome)));
    }
  }
  fs.sync_folder(folder);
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

Status InstallFileSystem::write(const std::filesystem::path& to, std::string_view text) {
  Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(file_system_error("open", to, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_system_error("write", to, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(file_system_error("fsync", to, errno));
  if (::close(fd.release()) != 0) return std::unexpected(file_system_error("close", to, errno));
  return {};
}

Status InstallFileSystem::copy(const std::filesystem::path& from, const std::filesystem::path& to,
                               const FileEntry* entry, mode_t mode) {
  return copy_checked(from, to, entry, mode);
}

Status InstallFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(file_system_error("link", from, errno));
  }
  return {};
}

Status InstallFileSystem::rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(file_system_error("rename", from, errno));
  }
  return {};
}

Status InstallFileSystem::remove(const std::filesystem::path& path) {
  // A folder under the name is no file of an install's: it stays, and there is nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return std::unexpected(file_system_error("unlink", path, errno));
  }
  return {};
}

void InstallFileSystem::sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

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

std::optional<std::string> install_folder_refusal(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return file_system_error("stat", folder, errno).chain();
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} não é uma pasta", folder.string());
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("a pasta {} pode ser alterada por outros usuários", folder.string());
  }
  return std::nullopt;
}

bool folder_open_to_others(const std::filesystem::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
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

  InstallFileSystem real;
  InstallFileSystem& fs = target.file_system ? *target.file_system : real;
  if (auto done = install_files(fs, staged, folder, executable, target.program, target.marker);
      !done) {
    return failed(done.error());
  }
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
  places.failures = update_failures_path();
  places.center = &update_center();
  return finish_update(running, places);
}

std::optional<std::string> finish_update(std::string_view running, const FinishPlaces& places) {
  std::filesystem::path folder = places.folder;
  if (folder.empty()) folder = program_folder().value_or(std::filesystem::path());
  if (!folder.empty()) {
    InstallFileSystem real;
    InstallFileSystem& fs = places.file_system ? *places.file_system : real;
    if (auto refusal = install_folder_refusal(folder)) {
      // Any user may have put what lies there: nothing is acted on, and a journal is reported.
      if (places.log && exists_no_follow(folder / kJournalName)) {
        places.log(fmt::format("diário da atualização ignorado: {}", *refusal));
      }
    } else {
      recover_install(fs, folder, running, places.running_program, places.log);
      remove_new_copies(fs, folder);
    }
  }
  // Installs that did not take, counted across starts: the update state starts from that count.
  const bool counted = !places.failures.empty() && places.center != nullptr;
  std::optional<UpdateFailures> kept;
  if (counted) kept = read_update_failures(places.failures);
  auto take_kept = [&] {
    if (kept) places.center->take_failures(*kept);
  };
  auto marker = read_text(places.marker);
  if (!marker) {
    take_kept();
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::remove(places.marker, ignored);
  std::filesystem::remove_all(places.staging, ignored);
  std::string_view installed = trim_unicode_space(*marker);
  if (installed != running) {
    if (places.log) {
      places.log(fmt::format("a atualização para {} não ficou: abriu a {}", installed, running));
    }
    // A release that leaves the running version as it was would otherwise be offered and
    // installed again after every start, restarting the program each time.
    if (counted && !installed.empty()) {
      if (kept && kept->versao == installed) {
        if (kept->count < UINT32_MAX) ++kept->count;
      } else {
        kept = UpdateFailures{std::string(installed), 1};
      }
      if (auto written = write_update_failures(places.failures, *kept); !written && places.log) {
        places.log(fmt::format("a falha da atualização {} não foi guardada: {}", installed,
                               written.error().chain()));
      }
    }
    take_kept();
    return std::nullopt;
  }
  take_kept();
  if (places.log) places.log(fmt::format("atualizado para {}", running));
  return std::string(running);
}

Status move_to_applications() { return fail("só no Mac"); }

}  // namespace tovra
