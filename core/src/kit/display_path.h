// Paths as log lines, events and answers show them: their bytes as UTF-8, any byte that is not
// part of a well-formed sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>

namespace tovra {

// A path in display form (lossy_utf8 of its bytes).
std::string display_path(const std::filesystem::path& path);
// A path's last component in display form; empty when it has none.
std::string display_file_name(const std::filesystem::path& path);

}  // namespace tovra
