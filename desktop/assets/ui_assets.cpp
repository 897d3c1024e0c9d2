#include "ui_assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "ui_assets_table.h"

namespace tovra::ui {

namespace {

const detail::PackedAsset* find(std::string_view path) {
  for (const auto& asset : detail::packed_assets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

}  // namespace

std::vector<AssetView> list_assets() {
  std::vector<AssetView> out;
  for (const auto& asset : detail::packed_assets()) {
    out.push_back({asset.path, asset.mime, asset.size});
  }
  return out;
}

std::optional<std::string> load_asset(std::string_view path) {
  const auto* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  std::string out(asset->size, '\0');
  size_t size = out.size();
  // The table is ours and fixed at build time: a stream that does not decode to its recorded size
  // is a build fault, answered as a missing asset rather than a partial page.
  auto result =
      BrotliDecoderDecompress(asset->packed_size, reinterpret_cast<const uint8_t*>(asset->packed),
                              &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size) return std::nullopt;
  return out;
}

std::optional<std::string_view> asset_mime(std::string_view path) {
  const auto* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  return std::string_view(asset->mime);
}

std::string content_security_policy() {
  std::string scripts = "script-src 'self'";
  for (auto hash : detail::script_hashes()) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'";
}

}  // namespace tovra::ui
