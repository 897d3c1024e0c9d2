// The web pages compiled into the program: lookup by path, decompression and the content security
// policy the shell sends with every page. Constant data; every call is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::ui {

// One page file as the shell serves it.
struct AssetView {
  std::string_view path;  // the key, "/" + the file's path below the pages' folder
  std::string_view mime;  // content type, charset included for text
  size_t size = 0;        // uncompressed size
};

// Every asset, in the table's order.
std::vector<AssetView> list_assets();

// The decompressed bytes of the asset whose key equals `path` exactly ("/app.js"); none for an
// unknown key. A request path with a query or a fragment must be cut by the caller.
std::optional<std::string> load_asset(std::string_view path);

// The asset's content type, or none for an unknown key.
std::optional<std::string_view> asset_mime(std::string_view path);

// The policy header of every page: scripts only from the program itself (and the digests of its own
// scripts), styles with inline attributes, images from itself and data: addresses, fonts from
// itself, connections only to the program's own scheme.
std::string content_security_policy();

}  // namespace tovra::ui
