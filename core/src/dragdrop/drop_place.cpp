#include "dragdrop/drop_place.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "transfer/safe_names.h"

namespace tovra {

namespace {

namespace fs = std::filesystem;

Error copy_error(const fs::path& destination, Error cause) {
  return std::move(cause).context(fmt::format("copiando para {}", destination.string()));
}

// Copies one file's bytes into `out`, an empty file this copy created; failures name `shown`,
// where the copy is to appear.
Status copy_file_bytes(const fs::path& source, int out, const fs::path& shown) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(copy_error(shown, system_error("open", errno)));
  std::vector<char> buffer(256 * 1024);
  Status result;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = std::unexpected(copy_error(shown, system_error("read", errno)));
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        result = std::unexpected(copy_error(shown, system_error("write", errno)));
        break;
      }
      done += put;
    }
    if (!result) break;
  }
  struct stat info {};
  if (result && ::fstat(in, &info) == 0) ::fchmod(out, info.st_mode & 0777);
  ::close(in);
  return result;
}

Status copy_new_file(const fs::path& source, const fs::path& destination, const fs::path& shown) {
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(copy_error(shown, system_error("open", errno)));
  Status copied = copy_file_bytes(source, out, shown);
  if (copied) {
    if (auto synced = sync_file(out); !synced) {
      copied = std::unexpected(copy_error(shown, synced.error()));
    }
  }
  if (::close(out) != 0 && copied) {
    copied = std::unexpected(copy_error(shown, system_error("close", errno)));
  }
  return copied;
}

// Copies the entries of folder `source` into `destination`, a fresh folder this copy made, each
// file and the folder's own entries put on the disk; failures name the entries under `shown`.
Status copy_folder_entries(const fs::path& source, const fs::path& destination,
                           const fs::path& shown) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(copy_error(shown, Error(ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    const fs::path shown_to = shown / from.filename();
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(copy_error(shown_to, Error(ec.message())));
    if (fs::is_directory(status)) {
      if (::mkdir(to.c_str(), 0777) != 0) {
        return std::unexpected(copy_error(shown_to, system_error("mkdir", errno)));
      }
      if (auto nested = copy_folder_entries(from, to, shown_to); !nested) return nested;
    } else if (auto copied = copy_new_file(from, to, shown_to); !copied) {
      return copied;
    }
  }
  if (ec) return std::unexpected(copy_error(shown, Error(ec.message())));
  sync_folder_entries(destination);
  return {};
}

// The first name in `folder`, `name` or a numbered one, under which nothing exists now: where a
// copy is to appear, for its messages.
fs::path first_free_name(const fs::path& folder, const std::string& name) {
  for (uint64_t n = 0;; ++n) {
    fs::path candidate = folder / (n == 0 ? name : numbered_name(name, n));
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) return candidate;
  }
}

// A copy of `item` in `folder` under `name` or the next free name. The copy is made under a
// hidden partial name in the folder, put on the disk, and only then renamed without replacing, so
// that a copy cut short (the process killed, the power gone) never sits under a name that looks
// whole. On failure only that copy goes.
Result<fs::path> copy_item(const fs::path& item, const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const bool is_folder = fs::is_directory(fs::symlink_status(item, ec));
  const fs::path shown = first_free_name(folder, name);
  fs::path partial;
  Status copied;
  if (is_folder) {
    auto made = create_partial_folder(folder);
    if (!made) return std::unexpected(copy_error(shown, made.error()));
    partial = *made;
    copied = copy_folder_entries(item, partial, shown);
  } else {
    auto made = create_partial_file(folder);
    if (!made) return std::unexpected(copy_error(shown, made.error()));
    int out = made->second;
    partial = made->first;
    copied = copy_file_bytes(item, out, shown);
    if (copied) {
      if (auto synced = sync_file(out); !synced) {
        copied = std::unexpected(copy_error(shown, synced.error()));
      }
    }
    if (::close(out) != 0 && copied) {
      copied = std::unexpected(copy_error(shown, system_error("close", errno)));
    }
  }
  if (!copied) {
    fs::remove_all(partial, ec);
    return std::unexpected(copied.error());
  }
  auto placed = move_to_unique_name(partial, folder, name);
  if (!placed) {
    fs::remove_all(partial, ec);
    return std::unexpected(copy_error(shown, placed.error()));
  }
  sync_folder_entries(folder);
  return placed;
}

// Puts a received item on the disk as it lies: each file's bytes, and each folder's entries once
// its own entries are there. Links and anything else that is no file or folder are left alone.
Status sync_item(const fs::path& item) {
  struct stat info {};
  if (::lstat(item.c_str(), &info) != 0) return std::unexpected(system_error("lstat", errno));
  if (S_ISREG(info.st_mode)) {
    int fd = ::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("open", errno));
    Status synced = sync_file(fd);
    ::close(fd);
    return synced;
  }
  if (!S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  fs::directory_iterator it(item, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto synced = sync_item(it->path()); !synced) return synced;
  }
  if (ec) return std::unexpected(Error(ec.message()));
  sync_folder_entries(item);
  return {};
}

// Whether `item` lies on the file system of `folder`, so that a rename can place it.
bool same_file_system(const fs::path& item, const fs::path& folder) {
  struct stat item_info {};
  struct stat folder_info {};
  return ::lstat(item.c_str(), &item_info) == 0 && ::stat(folder.c_str(), &folder_info) == 0 &&
         item_info.st_dev == folder_info.st_dev;
}

Result<fs::path> place_item(const fs::path& item, const fs::path& folder) {
  std::string name = item.filename().string();
  if (name.empty()) name = "arquivo";
  if (same_file_system(item, folder)) {
    // A rename takes the received bytes as they are: they reach the disk before the item takes a
    // name the user sees, so that a power cut never leaves a short file under a name that looks
    // whole.
    if (auto synced = sync_item(item); !synced) {
      return std::unexpected(
          std::move(synced.error())
              .context(fmt::format("gravando {}", first_free_name(folder, name).string())));
    }
    for (uint64_t n = 0;; ++n) {
      const fs::path candidate = folder / (n == 0 ? name : numbered_name(name, n));
      if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder_entries(folder);
        return candidate;
      }
      if (errno != EEXIST) break;
    }
  }
  // Across file systems (or where a rename cannot refuse to replace): copy, then let the
  // received item go.
  auto placed = copy_item(item, folder, name);
  if (!placed) return placed;
  std::error_code ignored;
  fs::remove_all(item, ignored);
  return placed;
}

}  // namespace

std::optional<fs::path> desktop_dir() { return xdg_user_dir("XDG_DESKTOP_DIR", "Desktop"); }

DropFolder drop_target_folder(DropSurface surface) {
  if (surface == DropSurface::desktop) {
    if (auto desktop = desktop_dir()) {
      std::error_code ec;
      if (fs::is_directory(*desktop, ec)) return {*desktop, true};
    }
  }
  return {downloads_dir(), false};
}

Result<std::vector<fs::path>> place_received_items(const std::vector<fs::path>& items,
                                                   const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(Error(ec.message()).context(fmt::format("criando {}", folder.string())));
  }
  std::vector<fs::path> placed;
  placed.reserve(items.size());
  for (const auto& item : items) {
    auto final_path = place_item(item, folder);
    if (!final_path) return std::unexpected(final_path.error());
    placed.push_back(std::move(*final_path));
  }
  return placed;
}

Status trash_path(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return {};
  std::string text = error != nullptr ? error->message : "a Lixeira recusou";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(text));
}

Status recycle_originals(const std::vector<fs::path>& originals, const TrashFunction& trash) {
  for (const auto& original : originals) {
    std::error_code ec;
    auto status = fs::symlink_status(original, ec);
    if (ec || !fs::exists(status)) continue;
    if (auto trashed = trash(original); !trashed) {
      return std::unexpected(
          trashed.error().context(fmt::format("{} não foi para a Lixeira", original.string())));
    }
  }
  return {};
}

}  // namespace tovra
