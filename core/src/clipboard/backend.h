// The clipboard as the watcher sees it: a change stamp, a read and a write. Two back-ends: the
// system clipboard (the X11 CLIPBOARD selection) and a plain file named by TOVRA_CLIPBOARD_FILE,
// for diagnosis and tests. No operation reports an error text: a failure is an empty read or false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "clipboard/clip_content.h"

namespace tovra {

class ClipBackend {
 public:
  virtual ~ClipBackend() = default;
  // Changes whenever the clipboard may have changed; equal stamps mean unchanged.
  virtual uint64_t change_stamp() = 0;
  // The contents, or none when empty, unreadable or of no known kind.
  virtual std::optional<ClipContent> read() = 0;
  // Replaces the clipboard; true when stored.
  virtual bool write(const ClipContent& content) = 0;
};

// The clipboard kept in a file: "FILES\n" then one path a line is a file list, anything else is
// the text itself. Images are not stored.
class FileClipBackend final : public ClipBackend {
 public:
  explicit FileClipBackend(std::filesystem::path path) : path_(std::move(path)) {}
  uint64_t change_stamp() override;
  std::optional<ClipContent> read() override;
  bool write(const ClipContent& content) override;

 private:
  std::filesystem::path path_;
};

// The file back-end when TOVRA_CLIPBOARD_FILE is set to valid UTF-8 (empty included), else the
// system one.
std::unique_ptr<ClipBackend> clipboard_backend();

// The system clipboard of this platform (x11_clipboard.cpp): without a display it reads nothing
// and stores nothing.
std::unique_ptr<ClipBackend> system_clip_backend();

}  // namespace tovra
