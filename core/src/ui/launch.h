// The checks in front of the system's launcher: which links "abrir_link" may open and which
// folders "abrir_pasta" may show. Pure functions over texts and the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "ui/services.h"

namespace tovra::ui {

// Accepts "https://host..." and "http://host..." (a host of letters, digits, dots and dashes or a
// bracketed IPv6 address, an optional port, no user part) and "mailto:address?to=..&subject=..
// &body=.." (only those three fields; no encoded control character except line breaks in body).
// Every byte must be printable ASCII outside "<>\"\\^`{|}" and blanks. Returns the link unchanged.
[[nodiscard]] Result<std::string> parse_link(std::string_view link);

// The folders the program has published: received files (and what is inside), the log's folder,
// the last received set's folder (and what is inside).
struct PublishedFolders {
  std::filesystem::path downloads;
  std::filesystem::path log_folder;
  std::optional<std::filesystem::path> last_clip;
};

// What "abrir_pasta" shows: a folder, and the file to select in it when the path named a file.
struct FolderView {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> selected;
};

// What "abrir_pasta" shows for `path` (none: the received-files folder): a folder, or a file
// selected in its folder. The path must be absolute and lie in a published folder after symbolic
// links are resolved; a published folder itself (received files, the log's folder, the last
// received set's folder) is created when missing, any other missing path is refused. The error
// says why not.
[[nodiscard]] Result<FolderView> folder_to_open(const std::optional<std::string>& path,
                                                const PublishedFolders& published);

// The real launcher: "gio open -- <link or folder>" as an argument vector, not waited for (a
// thread of its own reaps it); a failure to start is logged. A file is shown selected in its folder
// by the file manager on the session bus (org.freedesktop.FileManager1.ShowItems), asked from a
// thread of its own; when none answers, its folder opens through gio.
std::shared_ptr<Launcher> system_launcher();

}  // namespace tovra::ui
