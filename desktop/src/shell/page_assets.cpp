/*
 * Pairs a page file's bytes with its MIME type; a path that lacks either one counts as not found.
 */
#include "shell/page_assets.h"

#include "ui_assets.h"

namespace tovra::shell {

std::optional<PageAsset> page_asset(std::string_view path) {
  auto bytes = ui::load_asset(path);
  auto mime = ui::asset_mime(path);
  if (!bytes || !mime) return std::nullopt;
  return PageAsset{std::move(*bytes), std::string(*mime)};
}

std::string page_policy() { return ui::content_security_policy(); }

}  // namespace tovra::shell
