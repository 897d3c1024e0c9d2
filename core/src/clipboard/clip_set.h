// Clip sets: a copied image or copied files on their way to one other device over a connection
// of their own (Role Clipboard; drag sets use the same exchange on Role Drop). The sender offers
// the items (ClipOffer), streams each as Data messages of at most 60,000 bytes closed by FileEnd
// {sha256}, and reads one FileAck. The receiver checks the offer against its limits, stores file
// items under a fresh private set folder (names checked component by component, then cleaned),
// decodes an image in memory, and answers once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "clipboard/clip_content.h"
#include "kit/error.h"
#include "transfer/set_folders.h"
#include "wire/channel.h"
#include "wire/wire_types.h"

namespace tovra {

inline constexpr size_t kMaxClipItems = 2000;
// The deepest folder a copied folder's walk enters (the copied folder itself is level 1).
inline constexpr int kMaxWalkDepth = 64;

// One file of a prepared set: where it is here, the name it is offered under (the copied item's
// own name first, "/" between components) and its size when the set was built.
struct ClipFile {
  std::filesystem::path path;
  std::string name;
  uint64_t size = 0;
  bool operator==(const ClipFile&) const = default;
};

// A prepared set: the PNG bytes of an image (the single item "imagem.png"), or the files.
struct ClipSetImage {
  std::vector<uint8_t> png;
};
using ClipSet = std::variant<ClipSetImage, std::vector<ClipFile>>;

// TOVRA_CLIPBOARD_MAX_MB × 1,048,576 when it is an unsigned decimal ("+" allowed), else 200 MiB;
// read at every call. A product past 64 bits gives the largest value.
uint64_t clip_limit_bytes();

// Appends the files under `path` (a file, or a folder walked in byte order of the names, depth
// first). Links to folders inside a copied folder are never entered, and the walk stops with an
// error past kMaxWalkDepth levels.
[[nodiscard]] Status collect_copied_files(const std::filesystem::path& path,
                                          const std::string& name, std::vector<ClipFile>& files);

[[nodiscard]] Result<ClipSet> build_clip_offer(const ClipContent& content);

// The sender's half; `keep_going` is asked before every chunk.
[[nodiscard]] Status send_clip_set(SecureChannel& channel, const ClipSet& set,
                                   const std::function<bool()>& keep_going);

// Receives the items of an accepted offer: an image set into memory (decoded, bounded by
// `limit`), a file set under `set_folder` (made here). Files {the top-level entries} or Image.
[[nodiscard]] Result<ClipContent> receive_clip_items(SecureChannel& channel, bool image,
                                                     const std::vector<ClipItem>& items,
                                                     const std::filesystem::path& set_folder,
                                                     uint64_t limit);

// The receiver's side for Role Clipboard. `sharing_on` is asked once the offer has arrived: off,
// the set is refused before anything is written. File sets go to a fresh folder of `folders`,
// which keeps it once whole and then lets the older sets go.
[[nodiscard]] Result<ClipContent> receive_clipboard_set(SecureChannel& channel, SetFolders& folders,
                                                        const std::function<bool()>& sharing_on);

enum class ClipSetKind { clipboard, drag };

// The receiver's side for either role: a clipboard set as above; a drag set always as files (an
// item offered as an image is stored as the file it names), refused over the limits with the
// drag's own text.
[[nodiscard]] Result<ClipContent> receive_clip_set(SecureChannel& channel, SetFolders& folders,
                                                   const std::function<bool()>& sharing_on,
                                                   ClipSetKind kind);

// "nome de arquivo recusado: {}"
Error error_bad_file_name(const ClipItem& item);

}  // namespace tovra
