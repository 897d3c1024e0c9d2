/*
 * Chooses where received files go, cleans the names they ask for, and creates or moves files and
 * folders without replacing what exists. Data is meant to go first into a partial file or folder,
 * named by process id and serial, and then to its final name through move_to_unique_name. The
 * creating functions share one pattern: try a name, let the kernel refuse it with EEXIST, and go
 * on to the next. No separate existence check comes first, since another process could take the
 * name in between. The only state kept between calls is the partial serial and the two test hooks.
 */
#include "transfer/safe_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "kit/env.h"

namespace tovra {

namespace test_hooks {
int (*disk_sync)(int fd) = nullptr;
void (*folder_sync)(const std::filesystem::path& folder) = nullptr;
}  // namespace test_hooks

namespace {

constexpr std::string_view kFolderName = "Vantiro";

bool reserved_stem(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" is tested as "NUL" and counts as reserved.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto reserved : kNames) {
    if (stem == reserved) return true;
  }
  // Exactly one digit may follow: "com7.txt" matches, while "COM10" has five characters and does
  // not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// A decimal number as the program writes it: digits only, no sign, no leading zero (but "0").
template <typename Number>
std::optional<Number> plain_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a number too large for the type as an error, so an overflowing process id
  // or serial gives none rather than a wrapped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string partial_name(pid_t pid, uint64_t serial) {
  return fmt::format("{}{}-{}", kPartialPrefix, pid, serial);
}

uint64_t next_partial_serial() {
  static std::atomic<uint64_t> serial{0};
  // The atomic increment gives each caller in this process its own serial, whichever thread it
  // runs on, starting at 0.
  return serial.fetch_add(1);
}

}  // namespace

std::optional<pid_t> partial_file_owner(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return std::nullopt;
  name.remove_prefix(kPartialPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = plain_decimal<pid_t>(name.substr(0, dash));
  // The split was at the first dash, so in "12-3-4" the serial is "3-4" and is refused. Zero
  // passes plain_decimal but is no process id, hence the separate test.
  if (!pid || *pid <= 0 || !plain_decimal<uint64_t>(name.substr(dash + 1))) return std::nullopt;
  return pid;
}

Result<std::pair<std::filesystem::path, int>> create_partial_file(
    const std::filesystem::path& folder) {
  for (;;) {
    std::filesystem::path candidate = folder / partial_name(::getpid(), next_partial_serial());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{candidate, fd};
    // EEXIST can come from a leftover of an earlier process that had the same id; the loop then
    // takes the next serial. Other errors end it, as a new name would not help.
    if (errno != EEXIST) return std::unexpected(system_error("open", errno));
  }
}

Result<std::filesystem::path> create_partial_folder(const std::filesystem::path& folder) {
  for (;;) {
    std::filesystem::path candidate = folder / partial_name(::getpid(), next_partial_serial());
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(system_error("mkdir", errno));
  }
}

Status sync_file(int fd) {
  int result = -1;
  // A hook's non-zero result is placed in errno while result stays -1, so it leaves through the
  // same error path as a real fsync failure.
  if (int error = test_hooks::disk_sync ? test_hooks::disk_sync(fd) : 0) {
    errno = error;
  } else {
    result = ::fsync(fd);
  }
  if (result != 0) return std::unexpected(system_error("fsync", errno));
  return {};
}

void sync_folder_entries(const std::filesystem::path& folder) {
  if (test_hooks::folder_sync) test_hooks::folder_sync(folder);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::filesystem::path> xdg_user_dir(std::string_view key,
                                                  std::string_view home_leaf) {
  auto home = env_text("HOME");
  auto expand = [&](std::string value) -> std::optional<std::filesystem::path> {
    // Only a leading $HOME is expanded: with HOME=/home/u, "$HOME/Docs" loses its first 5
    // characters and becomes "/home/u/Docs". A value that is still relative gives none.
    if (value.starts_with("$HOME")) {
      if (!home) return std::nullopt;
      value = *home + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
  };
  std::string name(key);
  // A non-empty variable decides alone: if it does not expand to an absolute path the result is
  // none, without trying the file or home_leaf.
  if (auto value = env_text(name.c_str()); value && !value->empty()) return expand(*value);
  std::filesystem::path config;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    config = *xdg;
  } else if (home) {
    config = std::filesystem::path(*home) / ".config";
  }
  if (!config.empty()) {
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = name + "=";
    while (std::getline(file, line)) {
      if (!line.starts_with(prefix)) continue;
      std::string value = line.substr(prefix.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first line for the key settles the answer in the same way, even when its value is
      // unusable.
      return expand(value);
    }
  }
  if (home && !home->empty()) return std::filesystem::path(*home) / home_leaf;
  return std::nullopt;
}

std::filesystem::path downloads_dir() {
  if (auto value = env_text("TOVRA_DOWNLOADS")) return std::filesystem::path(*value);
  if (auto folder = xdg_user_dir("XDG_DOWNLOAD_DIR", "Downloads")) return *folder / kFolderName;
  return std::filesystem::path(".") / kFolderName;
}

std::string safe_file_name(std::string_view name) {
  // Control characters (C0, DEL and the two-byte C1 range) become "_": a name must not be able
  // to drive a terminal or split a listing.
  std::string plain;
  plain.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) {
      plain += '_';
    } else if (byte == 0xc2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      plain += '_';
      ++i;
    } else {
      plain += name[i];
    }
  }
  std::string_view rest = plain;
  while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.remove_suffix(1);
  // Names made only of dots and spaces end here, "." and ".." among them.
  if (rest.empty()) return "arquivo";
  std::string cleaned;
  // Tested after the trimming, so that "CON. " is already "CON" and becomes "_CON".
  if (reserved_stem(rest) || rest.starts_with(kPartialPrefix)) cleaned += '_';
  cleaned.append(rest);
  return cleaned;
}

std::string numbered_name(std::string_view name, uint64_t n) {
  std::string_view stem = name;
  std::string_view extension;
  // The last dot splits the name: "a.tar.gz" with n = 2 gives "a.tar (2).gz". A dot in first place
  // starts no extension, so ".profile" gives ".profile (1)"; ".." is kept whole because its last
  // dot is at position 1.
  if (name != "..") {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  return fmt::format("{} ({}){}", stem, n, extension);
}

Result<std::pair<std::filesystem::path, int>> create_unique_file(
    const std::filesystem::path& folder, std::string_view name) {
  for (uint64_t n = 0;; ++n) {
    std::filesystem::path candidate =
        folder / (n == 0 ? std::string(name) : numbered_name(name, n));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{candidate, fd};
    if (errno != EEXIST) return std::unexpected(system_error("open", errno));
  }
}

Result<std::filesystem::path> move_to_unique_name(const std::filesystem::path& from,
                                                  const std::filesystem::path& folder,
                                                  std::string_view name) {
  // Once a rename without replacement proves unsupported, this stays false for the remaining
  // candidates, and is_folder, found at that moment, picks the fallback.
  bool can_refuse = true;
  bool is_folder = false;
  for (uint64_t n = 0;; ++n) {
    std::filesystem::path candidate =
        folder / (n == 0 ? std::string(name) : numbered_name(name, n));
    if (can_refuse) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
        return candidate;
      }
      // Only a taken name moves on to the next number. When the flag itself is unsupported,
      // control falls through and tries this same candidate by the other means.
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return std::unexpected(system_error("rename", errno));
      // A file system that cannot refuse in a rename: a new link refuses as well.
      can_refuse = false;
      struct stat info {};
      // lstat looks at the entry itself, so a symbolic link to a folder takes the link path below,
      // not the folder one.
      is_folder = ::lstat(from.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_folder) {
      // A folder cannot be linked: an empty folder made under the name reserves it, and a rename
      // may replace an empty folder.
      if (::mkdir(candidate.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(system_error("mkdir", errno));
      }
      if (::rename(from.c_str(), candidate.c_str()) == 0) return candidate;
      // Saved before rmdir, which may overwrite errno. rmdir removes only an empty folder, so
      // anything put there meanwhile stays.
      int error = errno;
      ::rmdir(candidate.c_str());
      return std::unexpected(system_error("rename", error));
    }
    // link fails with EEXIST on a taken name, which gives the refusal the rename could not. The
    // file briefly has both names, so it is never without one.
    if (::link(from.c_str(), candidate.c_str()) == 0) {
      ::unlink(from.c_str());
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(system_error("link", errno));
  }
}

Result<std::filesystem::path> create_unique_folder(const std::filesystem::path& folder,
                                                   std::string_view name) {
  for (uint64_t n = 0;; ++n) {
    std::filesystem::path candidate =
        folder / (n == 0 ? std::string(name) : numbered_name(name, n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // mkdir also refuses an existing file or link of that name, so any kind of entry leads to the
    // next number.
    if (errno != EEXIST) return std::unexpected(system_error("mkdir", errno));
  }
}

}  // namespace tovra
