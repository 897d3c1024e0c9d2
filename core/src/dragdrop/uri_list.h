// The file list a local drag offers as text/uri-list, read strictly: the text comes from whatever
// program started the drag, so a list that names anything but files of this computer, or that is
// not properly encoded, is refused whole with an error that names the first bad line, and nothing
// is carried over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tovra {

// The local paths of a text/uri-list (lines separated by CR LF or LF; blank lines and comment
// lines starting with "#" skipped), in order. A file URI is file:///path, file://localhost/path or
// file://<host_name>/path (the scheme and the host compared without case); every "%" must be
// followed by two hex digits, and no line may decode to a NUL byte. A list without any file URI
// gives no paths (a drag of something else); a list that mixes files with other URIs, names a file
// of another host or breaks the encoding is an error.
[[nodiscard]] Result<std::vector<std::string>> dragged_paths_of_uri_list(
    std::string_view text, std::string_view host_name);

// This computer's host name, as file URIs name it; empty when it cannot be read.
std::string local_host_name();

}  // namespace tovra
