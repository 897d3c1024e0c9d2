#include "dragdrop/drag_set.h"

#include <sys/stat.h>

#include <optional>

#include "clipboard/clip_set.h"
#include "transfer/safe_names.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

// The device of `path`, or of its nearest ancestor that exists.
std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace

Result<fs::path> drag_set_root() {
  std::error_code ec;
  const fs::path landing = fs::absolute(downloads_dir(), ec);
  auto cache = private_set_root("drag", false);
  if (!cache || ec) return cache;
  const auto landing_device = device_of(landing);
  if (!landing_device || device_of(*cache) == landing_device) return cache;
  // The cache lies on another file system: a hidden private folder where the drops land.
  fs::create_directories(landing, ec);
  const fs::path hidden = landing / ".tovra-arrastados";
  if (!ensure_private_folder(hidden)) return cache;
  return hidden;
}

SetFolders& drag_set_folders() {
  static SetFolders* folders = [] {
    auto root = drag_set_root();
    // Without a usable root every set fails at its begin, with this text.
    return new SetFolders(root ? *root : fs::path(), kDragSetKeep);
  }();
  return *folders;
}

Result<std::vector<fs::path>> receive_drag_set(SecureChannel& channel, SetFolders& folders) {
  auto content = receive_clip_set(
      channel, folders, [] { return true; }, ClipSetKind::drag);
  if (!content) return std::unexpected(content.error());
  auto* files = std::get_if<clip::Files>(&*content);
  if (files == nullptr) return fail("o arrasto não trouxe arquivos");
  return files->paths;
}

}  // namespace tovra
