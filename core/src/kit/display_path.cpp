/*
 * Turns filesystem paths into printable text by passing their native bytes through lossy_utf8.
 */
#include "kit/display_path.h"

#include "kit/utf8.h"

namespace tovra {

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string display_file_name(const std::filesystem::path& path) {
  return lossy_utf8(path.filename().native());
}

}  // namespace tovra
