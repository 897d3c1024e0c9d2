#include "state/config_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "kit/env.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// The XDG base-directory rule: a relative XDG_CONFIG_HOME is invalid and ignored.
std::optional<fs::path> user_config_home() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> user_data_home() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg);
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> ordinary_config_dir() {
  if (auto base = user_config_home()) return *base / "tovra";
  return std::nullopt;
}

fs::path config_dir() {
  if (auto home = env_text("TOVRA_HOME")) return fs::path(*home);
  if (auto packaged = packaged_config_dir()) return *packaged;
  if (auto ordinary = ordinary_config_dir()) return *ordinary;
  return fs::path(".") / "tovra";
}

const std::optional<std::string>& package_family_name() {
  // Linux has no package identity for a process; the value is fixed for the life of the process.
  static const std::optional<std::string> name;
  return name;
}

bool is_packaged() { return package_family_name().has_value(); }

std::optional<fs::path> packaged_config_dir() {
  const auto& family = package_family_name();
  if (!family) return std::nullopt;
  auto data = user_data_home();
  if (!data) return std::nullopt;
  fs::path folder = *data / "Packages" / *family / "LocalCache" / "Roaming" / "tovra";
  static std::once_flag migrated;
  std::call_once(migrated, [&] { migrate_config(folder); });
  return folder;
}

void migrate_config(const fs::path& destination) {
  auto source = ordinary_config_dir();
  if (!source) return;
  migrate_config_from(*source, destination);
}

void migrate_config_from(const fs::path& source, const fs::path& destination) {
  std::error_code ignored;
  struct stat info {};
  if (::stat((destination / "identity.json").c_str(), &info) == 0) return;
  if (::stat((source / "identity.json").c_str(), &info) != 0) return;
  fs::create_directories(destination, ignored);
  for (const char* name :
       {"identity.json", "peers.json", "settings.json", "audio.json", "aviso-bandeja-visto"}) {
    // Regular files only: a folder or a symbolic link under one of these names is skipped.
    if (fs::symlink_status(source / name, ignored).type() != fs::file_type::regular) continue;
    fs::copy_file(source / name, destination / name, fs::copy_options::overwrite_existing, ignored);
  }
}

Status create_config_folder(const fs::path& given) {
  // "a/b/" names the folder b: drop the empty last element so that b itself gets mode 0700.
  fs::path folder = given;
  if (!folder.empty() && !folder.has_filename() && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  if (folder.empty()) return {};
  std::error_code error;
  if (fs::is_directory(folder, error)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    fs::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(system_error("mkdir", error.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("mkdir", errno));
  }
  if (!fs::is_directory(folder, error)) return std::unexpected(system_error("mkdir", ENOTDIR));
  return {};
}

}  // namespace tovra
