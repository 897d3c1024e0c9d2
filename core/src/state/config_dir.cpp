#include "state/config_dir.h"

#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kit/env.h"
#include "state/log.h"
#include "state/state_file.h"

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

namespace {

// "a/b/" names the folder b: drop the empty last element so that b itself is meant.
fs::path folder_itself(const fs::path& given) {
  if (!given.empty() && !given.has_filename() && given.has_relative_path()) {
    return given.parent_path();
  }
  return given;
}

}  // namespace

Status check_config_folder(const fs::path& given) {
  fs::path folder = folder_itself(given);
  if (folder.empty()) return {};
  struct stat info {};
  // Missing, or not reachable: the step that creates or reads the folder says why.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (info.st_uid != ::geteuid()) {
    return fail(
        fmt::format("a pasta de configuração {} pertence a outro usuário", folder.string()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("a pasta de configuração {} pode ser alterada por outros usuários",
                            folder.string()));
  }
  return {};
}

namespace {

// An accepted configuration folder that others may still read or enter becomes 0700.
Status make_folder_private(const fs::path& folder) {
  if (auto checked = check_config_folder(folder); !checked) return checked;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    return {};
  }
  if (::chmod(folder.c_str(), info.st_mode & S_IRWXU) != 0) return {};
  status_line(fmt::format(
      "a pasta de configuração {} podia ser lida por outros usuários; agora só este usuário tem "
      "acesso a ela",
      folder.string()));
  return {};
}

int take_others_off(const char* path, const struct stat* info, int type, FTW*) {
  if ((type == FTW_D || type == FTW_DP || type == FTW_F) &&
      (info->st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::chmod(path, info->st_mode & (S_IRWXU | S_ISVTX));
  }
  return 0;
}

}  // namespace

void keep_private(const fs::path& path) {
  // FTW_PHYS: a link is reported as a link and never followed; the folder's own entry comes
  // first, so a folder others could enter is closed before what it holds is looked at.
  ::nftw(path.c_str(), take_others_off, 16, FTW_PHYS);
}

Status create_config_folder(const fs::path& given) {
  fs::path folder = folder_itself(given);
  if (folder.empty()) return {};
  std::error_code error;
  if (fs::is_directory(folder, error)) return make_folder_private(folder);
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    fs::create_directories(folder.parent_path(), error);
    if (error)
      return std::unexpected(file_system_error("mkdir", folder.parent_path(), error.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(file_system_error("mkdir", folder, errno));
  }
  if (!fs::is_directory(folder, error)) {
    return std::unexpected(file_system_error("mkdir", folder, ENOTDIR));
  }
  // Made by another process meanwhile: its owner and mode count as for any existing folder.
  return make_folder_private(folder);
}

}  // namespace tovra
