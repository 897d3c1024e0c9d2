// The pages' files as the "vantiro" scheme serves them. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::shell {

struct PageAsset {
  std::string bytes;
  std::string mime;
};

// The file at `path` ("/index.html"), or none.
std::optional<PageAsset> page_asset(std::string_view path);

// The Content-Security-Policy every page is served with.
std::string page_policy();

}  // namespace tovra::shell
