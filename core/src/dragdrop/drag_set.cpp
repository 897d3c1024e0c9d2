#include "dragdrop/drag_set.h"

#include "transfer/clip_set.h"

namespace tovra {

SetFolders& drag_set_folders() {
  static SetFolders* folders = [] {
    auto root = private_set_root("drag");
    // Without a usable root every set fails at its begin, with this text.
    return new SetFolders(root ? *root : std::filesystem::path());
  }();
  return *folders;
}

Result<std::vector<std::filesystem::path>> receive_drag_set(SecureChannel& channel,
                                                            SetFolders& folders) {
  auto content = receive_clipboard_set(channel, folders, [] { return true; });
  if (!content) return std::unexpected(content.error());
  auto* files = std::get_if<clip::Files>(&*content);
  if (files == nullptr) return fail("o arrasto não trouxe arquivos");
  return files->paths;
}

}  // namespace tovra
