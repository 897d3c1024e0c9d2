/*
 * Gives each received set its own folder under a private root and removes the ones no longer
 * wanted. A set starts with begin and ends with either complete, which keeps it and clears others,
 * or abandon, which deletes it. The first successful begin or sweep clears the root of earlier
 * contents, and ready_ keeps that from happening again. The mutex covers both the folder
 * operations and the list of arriving sets, so a cleanup cannot run between a folder's creation
 * and its entry in that list.
 */
#include "transfer/set_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "kit/env.h"

namespace tovra {

namespace fs = std::filesystem;

Status ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        system_error("mkdir", errno).context(fmt::format("criando {}", folder.string())));
  }
  struct stat info {};
  // mkdir accepts whatever already bears the name, so the checks come after it. lstat does not
  // follow a link, which therefore fails the directory test.
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(system_error("lstat", errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("{} não é uma pasta deste usuário", folder.string()));
  }
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; 0700 leaves 0 and needs no
  // chmod.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(system_error("chmod", errno));
  }
  return {};
}

Result<fs::path> private_set_root(std::string_view kind, bool runtime_first) {
  fs::path base;
  if (auto runtime = runtime_first ? env_text("XDG_RUNTIME_DIR") : std::nullopt;
      runtime && !runtime->empty() && runtime->front() == '/' &&
      ::access(runtime->c_str(), W_OK) == 0) {
    base = *runtime;
  } else if (auto cache = env_text("XDG_CACHE_HOME");
             cache && !cache->empty() && cache->front() == '/') {
    base = *cache;
    std::error_code ignored;
    // ensure_private_folder makes one level only, so the base must exist first. A failure here
    // shows up in its mkdir.
    fs::create_directories(base, ignored);
  } else if (auto home = env_text("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".cache";
    std::error_code ignored;
    fs::create_directories(base, ignored);
  } else {
    return fail("sem pasta de execução nem de cache para os conjuntos recebidos");
  }
  fs::path tovra = base / "tovra";
  if (auto made = ensure_private_folder(tovra); !made) return std::unexpected(made.error());
  fs::path root = tovra / std::string(kind);
  if (auto made = ensure_private_folder(root); !made) return std::unexpected(made.error());
  return root;
}

Result<fs::path> SetFolders::begin() {
  std::lock_guard lock(mutex_);
  if (!ready_) {
    if (auto made = ensure_private_folder(root_); !made) return std::unexpected(made.error());
    // No set can be arriving before ready_ is true, so this empties the whole root.
    remove_others_locked({}, std::nullopt);
    ready_ = true;
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string name = fmt::format("{}", micros < 0 ? 0 : micros);
  // Two sets in the same microsecond get "1700000000000000" and "1700000000000000-1".
  for (unsigned n = 0;; ++n) {
    fs::path candidate = root_ / (n == 0 ? name : fmt::format("{}-{}", name, n));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      arriving_.insert(candidate);
      return candidate;
    }
    if (errno != EEXIST) {
      return std::unexpected(
          system_error("mkdir", errno).context(fmt::format("criando {}", candidate.string())));
    }
  }
}

void SetFolders::complete(const fs::path& set) {
  std::lock_guard lock(mutex_);
  arriving_.erase(set);
  // The set is no longer arriving, so keep is what spares it now; a later complete may remove it.
  remove_others_locked(set, keep_for_);
}

void SetFolders::abandon(const fs::path& set) {
  std::lock_guard lock(mutex_);
  arriving_.erase(set);
  std::error_code ignored;
  fs::remove_all(set, ignored);
}

void SetFolders::sweep() {
  std::lock_guard lock(mutex_);
  // After a begin, the root holds sets of this run, which a second clearing would delete.
  if (ready_) return;
  if (!ensure_private_folder(root_)) return;
  remove_others_locked({}, std::nullopt);
  ready_ = true;
}

namespace {

// When a set began, from its folder's name (microseconds, maybe a "-n" suffix); none for a name
// that is not a set's.
std::optional<std::chrono::system_clock::time_point> set_began(const std::string& name) {
  uint64_t micros = 0;
  size_t digits = 0;
  for (char c : name) {
    if (c == '-') break;
    if (c < '0' || c > '9' || digits == 19) return std::nullopt;
    micros = micros * 10 + static_cast<uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(micros)));
}

}  // namespace

void SetFolders::remove_others_locked(const fs::path& keep,
                                      std::optional<std::chrono::seconds> older_than) {
  std::error_code error;
  fs::directory_iterator it(root_, error);
  if (error) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path == keep || arriving_.contains(path)) continue;
    if (older_than) {
      auto began = set_began(path.filename().string());
      // With an hour's limit, a set begun 10 minutes ago stays and one begun 2 hours ago goes. A
      // name that gives no time goes whatever its age.
      if (began && now - *began < *older_than) continue;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);  // does not follow links
  }
}

SetFolders& clipboard_set_folders() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static SetFolders* folders = [] {
    auto root = private_set_root("clipboard");
    // Without a usable root every set fails at its begin, with this text.
    return new SetFolders(root ? *root : fs::path());
  }();
  return *folders;
}

}  // namespace tovra
