// The generated asset table's layout, shared by the generated source and the lookup in
// ui_assets.cpp. Constant data, safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovra::ui::detail {

struct PackedAsset {
  const char* path;    // "/index.html"
  const char* mime;    // content type by extension
  size_t size;         // bytes once decompressed
  const char* packed;  // one brotli stream
  size_t packed_size;
};

std::span<const PackedAsset> packed_assets();
// "'sha256-…'" sources of the page scripts, computed over their uncompressed bytes.
std::span<const std::string_view> script_hashes();

}  // namespace tovra::ui::detail
