// The system clipboard on X11: the CLIPBOARD selection. A thread of ours with a display connection
// of its own owns the selection when something arrives from another device and serves it in the
// forms other programs paste (UTF8_STRING, text/plain;charset=utf-8, STRING, image/png,
// text/uri-list, x-special/gnome-copied-files; INCR for large contents), and counts the owner
// changes that XFixes reports as the change stamp. A read asks the current owner on a fresh
// connection and window, takes INCR answers too and times out each step after 5 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/backend.h"

namespace tovra {

// The back-end on the display named `display` (empty: DISPLAY). Without a display it reads
// nothing and stores nothing.
std::unique_ptr<ClipBackend> x11_clip_backend(const std::string& display = {});

// "file:///a%20b" for /a b: every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);
// The local paths of a text/uri-list or x-special/gnome-copied-files text (comments, the "copy"
// or "cut" line and other schemes skipped; file://host/... only for localhost or no host).
std::vector<std::filesystem::path> paths_of_uri_list(std::string_view text);

}  // namespace tovra
