/*
 * Carries out one update check under the center's run lock: it fetches the manifest, refuses one
 * older than the newest seen, compares its version with the running one and, when allowed, stages
 * the platform's package on disk. Each file streams through a sink that counts, hashes and writes
 * it under a temporary name, and it takes its real name only after size and digest match. The
 * newest manifest, the staged release and the failure count live in the center's state, so one
 * check builds on what earlier ones left.
 */
#include "update/check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kit/hex.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/state_file.h"
#include "update/prefs.h"

namespace tovra {
namespace {

constexpr std::string_view kFileList = "arquivos.txt";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Changes only A to Z and ignores the locale; all other bytes pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A file being written: closed on every path, flushed to the disk only on the good one.
class OutputFile {
 public:
  static Result<OutputFile> create(const std::filesystem::path& path) {
    // O_TRUNC empties what an earlier attempt left under this name, and O_NOFOLLOW makes the open
    // fail when the name is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(file_system_error("open", path, errno));
    return OutputFile(fd, path);
  }
  // The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  OutputFile(OutputFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A single write may take fewer bytes than it was given, so the loop continues with the rest; a
  // call interrupted by a signal is repeated.
  Status write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(file_system_error("write", path_, errno));
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // Makes the contents durable, then closes.
  Status finish() {
    // On a failed flush the descriptor stays in fd_, and the destructor closes it.
    if (::fsync(fd_) != 0) return std::unexpected(file_system_error("fsync", path_, errno));
    // Cleared before the close, so that the destructor does not close the same number again, even
    // when this close fails. By then another thread could have been given that number.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(file_system_error("close", path_, errno));
    return {};
  }

 private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish();
}

// What one download step shares with its body sink.
struct FileDownload {
  const FileEntry* file = nullptr;
  std::filesystem::path temporary;
  std::optional<OutputFile> output;
  // Can be null when the allocation fails; download_file tests it before the first use.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest{EVP_MD_CTX_new()};
  uint64_t received = 0;
  // The value of `received` at the last progress report.
  uint64_t reported = 0;
};

// Downloads one file into `folder` under its name, through its temporary name; reports progress
// as `earlier` + the bytes received so far, of `total`.
Status download_file(UpdateCenter& center, const UpdateSource& source, const Manifest& manifest,
                     const FileEntry& file, const std::filesystem::path& folder, uint64_t earlier,
                     uint64_t total) {
  FileDownload step;
  step.file = &file;
  // The temporary file lies in the same folder as the final one, so the rename at the end stays
  // within one directory.
  step.temporary = folder / partial_name(file.nome);
  if (!step.digest || EVP_DigestInit_ex(step.digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 não disponível");
  }
  // Limits progress to about twenty reports a file: 1000 bytes give a step of 50. Below 20 bytes
  // the step is 0 and each piece is reported.
  const uint64_t report_step = file.tamanho / 20;

  auto sink = [&](std::span<const uint8_t> piece) -> Status {
    // The file is opened at the first piece, so a request that fails before its body leaves none
    // behind.
    if (!step.output) {
      auto created = OutputFile::create(step.temporary);
      if (!created) return std::unexpected(created.error());
      step.output.emplace(std::move(*created));
    }
    step.received += piece.size();
    // Tested before hashing and writing, so a server that sends too much cannot fill the disk
    // beyond the announced size.
    if (step.received > file.tamanho) return fail("arquivo maior que o anunciado");
    if (EVP_DigestUpdate(step.digest.get(), piece.data(), piece.size()) != 1) {
      return fail("SHA-256 falhou");
    }
    if (auto written = step.output->write(piece); !written) return written;
    if (step.received - step.reported >= report_step) {
      // Progress covers the whole package: with files of 100 and 300 bytes, 50 bytes into the
      // second shows 150 of 400.
      center.set_status(
          UpdateStatus::baixando(manifest.versao, manifest.notas, earlier + step.received, total));
      step.reported = step.received;
    }
    return {};
  };

  auto got = http_get(file.url, source.files, sink);
  if (!got) {
    // Only a failure before the body means no answer came; one during the body, the sink's own
    // errors included, passes through unchanged.
    if (got.error().stage == HttpStage::exchange) {
      return std::unexpected(got.error().error.context("sem resposta"));
    }
    return std::unexpected(got.error().error);
  }
  if (!step.output) {
    // An empty body: the file is still made, so that it can be seen like any other.
    auto created = OutputFile::create(step.temporary);
    if (!created) return std::unexpected(created.error());
    step.output.emplace(std::move(*created));
  }
  if (auto finished = step.output->finish(); !finished) return finished;
  // The sink has already refused a longer body, so a difference here means a shorter one.
  if (step.received != file.tamanho) {
    return fail(fmt::format("arquivo incompleto ({} de {} bytes)", step.received, file.tamanho));
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(step.digest.get(), digest.data(), &digest_size) != 1) {
    return fail("SHA-256 falhou");
  }
  // The computed digest is in lower case, so the manifest may write its own in either case.
  if (lower_hex(std::span(digest.data(), digest_size)) != ascii_lower(file.sha256)) {
    return fail("sha256 não confere");
  }
  std::error_code error;
  std::filesystem::rename(step.temporary, folder / file.nome, error);
  if (error) return fail(error.message());
  return {};
}

// Steps 9 to 13 of a check: the package into the release's folder, every file checked, then the
// file list. Gives the release's folder.
Result<std::filesystem::path> stage_package(UpdateCenter& center, const UpdateSource& source,
                                            const Manifest& manifest, const Package& package) {
  // The version becomes a folder name below the staging folder, so it is tested before anything on
  // disk is removed or made.
  if (!is_plain_version(manifest.versao)) {
    return fail(fmt::format("versão recusada como nome de pasta: {}", manifest.versao));
  }
  std::error_code ignored;
  // Releases staged earlier go too, while the state may still name their folder; that is why
  // download_update looks whether the folder exists before it reports "pronta". A failed removal
  // does not stop the download.
  std::filesystem::remove_all(source.staging, ignored);
  // The configuration folder, when this makes it, gets the mode it needs for the private key.
  if (auto created = create_config_folder(source.staging.parent_path()); !created) {
    return std::unexpected(created.error());
  }
  std::filesystem::path folder = source.staging / manifest.versao;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());

  uint64_t total = 0;
  for (const FileEntry& file : package.arquivos) total += file.tamanho;
  uint64_t earlier = 0;
  for (const FileEntry& file : package.arquivos) {
    auto done = download_file(center, source, manifest, file, folder, earlier, total);
    if (!done) return std::unexpected(done.error().context(fmt::format("baixando {}", file.nome)));
    // The announced size equals the received one here, since download_file fails on any
    // difference.
    earlier += file.tamanho;
  }

  std::string program = ascii_lower(source.program);
  bool has_program = false;
  std::string list;
  // The list holds the names as the manifest spells them, separated by newlines with none at the
  // end; only the search for the program ignores case.
  for (const FileEntry& file : package.arquivos) {
    has_program = has_program || ascii_lower(file.nome) == program;
    if (!list.empty()) list += '\n';
    list += file.nome;
  }
  if (!has_program) return fail(fmt::format("pacote do Linux sem {}", source.program));
  // Written last, once every file has passed its checks and the program was found among them.
  if (auto written = write_whole_file(folder / kFileList, list); !written) {
    return std::unexpected(written.error());
  }
  return folder;
}

}  // namespace

bool is_older_manifest(const Manifest& manifest, const NewestManifest& newest) {
  return is_older_manifest(NewestManifest{manifest.versao, manifest.data}, newest);
}

bool is_older_manifest(const NewestManifest& manifest, const NewestManifest& newest) {
  // A lower version is older whatever its date. Otherwise the dates decide, so even a higher
  // version counts as older when its date is earlier. Equal version and date are not older, which
  // lets the same manifest be accepted at each check.
  if (parse_version(manifest.versao) < parse_version(newest.versao)) return true;
  // Release dates are written year first, so their texts compare as the dates do.
  return !manifest.data.empty() && !newest.data.empty() && manifest.data < newest.data;
}

std::string partial_name(std::string_view nome) {
  size_t dot = nome.rfind('.');
  // A leading dot does not start an extension: ".perfil" becomes ".perfil.parcial". Names such as
  // a.so and a.txt share a.parcial, which works because stage_package finishes and renames one
  // file before it starts the next.
  if (dot == std::string_view::npos || dot == 0) return std::string(nome) + ".parcial";
  return std::string(nome.substr(0, dot)) + ".parcial";
}

Result<UpdateStatus> download_update(std::string_view running, bool allowed) {
  // Returns before the lock and the network, and leaves the center's status as it was.
  if (is_packaged()) return UpdateStatus::nada();
  UpdateSource source;
  source.log = [](std::string line) { status_line(std::move(line)); };
  source.seen = update_prefs_path();
  return download_update(update_center(), source, running, allowed);
}

Result<UpdateStatus> download_update(UpdateCenter& center, const UpdateSource& source,
                                     std::string_view running, bool allowed) {
  // Held for the whole check, download included, so that two checks cannot clear and fill the
  // staging folder at the same time. The state is reached separately through with_state, in short
  // steps.
  std::lock_guard run(center.run_lock());

  // An installed release waits for the restart into it: nothing to check until then, and the
  // status stays "instalando".
  if (auto installed = center.with_state([](UpdateState& state) { return state.installed; })) {
    return center.current_status();
  }

  auto fetched = fetch_manifest(source.manifest);
  if (!fetched) return std::unexpected(fetched.error());
  const Manifest& manifest = *fetched;

  // A signed manifest stays valid for ever, so one recorded earlier could be served again to hold
  // this computer on an older release: a manifest older than the newest one seen, by this run
  // of the program or an earlier one, is refused.
  std::optional<NewestManifest> stored;
  if (!source.seen.empty()) stored = read_newest_manifest(source.seen);
  const NewestManifest offered{manifest.versao, manifest.data};
  bool advanced = false;
  std::optional<std::string> stale = center.with_state([&](UpdateState& state) {
    // The stored record can raise the newest manifest in memory but not lower it.
    if (stored && (!state.newest || is_older_manifest(*state.newest, *stored))) {
      state.newest = stored;
    }
    std::optional<std::string> refused;
    if (state.newest && is_older_manifest(offered, *state.newest)) {
      refused =
          fmt::format("manifesto mais antigo que o último visto: {} ({}), já visto {} ({})",
                      manifest.versao, manifest.data, state.newest->versao, state.newest->data);
    } else {
      state.newest = offered;
      // False when the file already holds this very manifest, which spares a write at each
      // unchanged check.
      advanced = !(stored == offered);
    }
    return refused;
  });
  if (stale) return fail(*stale);
  if (advanced && !source.seen.empty()) {
    // A failed write is only logged and the check goes on: the record in memory still refuses
    // older manifests during this run.
    if (auto kept = write_newest_manifest(source.seen, offered); !kept && source.log) {
      source.log(
          fmt::format("o manifesto mais recente não foi guardado: {}", kept.error().chain()));
    }
  }

  // Equal counts as not newer: a release is never offered over itself or over a later one.
  if (!(parse_version(manifest.versao) > parse_version(running))) {
    center.set_status(UpdateStatus::nada());
    return UpdateStatus::nada();
  }

  center.with_state([&](UpdateState& state) { state.known = manifest; });

  std::optional<UpdateStatus> settled = center.with_state([&](UpdateState& state) {
    std::optional<UpdateStatus> result;
    // After three failures counted for this version the user is sent to the download page and no
    // further attempt is made. A release with another version does not match the count and is
    // tried normally.
    if (state.failures.versao == manifest.versao && state.failures.count >= 3) {
      result = UpdateStatus::manual(manifest.versao, manifest.baixar);
    } else if (state.staged && state.staged->versao == manifest.versao) {
      std::error_code ignored;
      // A release staged by an earlier check is not downloaded again while its folder is still
      // there.
      if (std::filesystem::exists(state.staged->folder, ignored)) {
        result = UpdateStatus::pronta(manifest.versao, manifest.notas);
      }
    }
    return result;
  });
  if (settled) {
    center.set_status(*settled);
    return *settled;
  }

  if (!allowed) {
    auto status = UpdateStatus::disponivel(manifest.versao, manifest.notas);
    center.set_status(status);
    return status;
  }

  auto package = manifest.pacotes.find(source.platform);
  // A newer release without a package for this platform is reported as no update.
  if (package == manifest.pacotes.end()) {
    center.set_status(UpdateStatus::nada());
    return UpdateStatus::nada();
  }

  auto folder = stage_package(center, source, manifest, package->second);
  if (!folder) {
    // The status shown is whatever count_failure gives back, while the caller receives the staging
    // error itself.
    auto status = center.count_failure(manifest.versao, manifest.baixar,
                                       UpdateStatus::disponivel(manifest.versao, manifest.notas));
    center.set_status(std::move(status));
    return std::unexpected(folder.error());
  }

  // Recorded before the status becomes "pronta", so that whoever sees that status finds the staged
  // folder and its file list in the state.
  center.with_state([&](UpdateState& state) {
    state.staged = StagedUpdate{manifest.versao, *folder, package->second.arquivos};
  });
  if (source.log) source.log(fmt::format("atualização {} baixada e conferida", manifest.versao));
  auto status = UpdateStatus::pronta(manifest.versao, manifest.notas);
  center.set_status(status);
  return status;
}

}  // namespace tovra
