/*
 * Turns the settings compiled into the program into the host, key and addresses the update and
 * support code use, giving an empty text where a needed setting is absent.
 */
#include "update/build_settings.h"

#include <fmt/format.h>

#ifndef VANTIRO_UPDATE_HOST
#define VANTIRO_UPDATE_HOST ""
#endif
#ifndef VANTIRO_DOWNLOAD_PAGE
#define VANTIRO_DOWNLOAD_PAGE ""
#endif
#ifndef VANTIRO_MANIFEST_KEY
#define VANTIRO_MANIFEST_KEY ""
#endif
#ifndef VANTIRO_SUPPORT_URL
#define VANTIRO_SUPPORT_URL ""
#endif

namespace tovra {

std::string_view update_host() { return VANTIRO_UPDATE_HOST; }

std::string_view manifest_public_key() { return VANTIRO_MANIFEST_KEY; }

bool updates_configured() { return !update_host().empty() && !manifest_public_key().empty(); }

std::string manifest_url() {
  if (update_host().empty()) return {};
  return fmt::format("https://{}/atualizacoes/manifesto.json", update_host());
}

std::string default_download_page() {
  std::string_view page = VANTIRO_DOWNLOAD_PAGE;
  // A page set by the build wins over the one derived from the update host.
  if (!page.empty()) return std::string(page);
  if (update_host().empty()) return {};
  return fmt::format("https://{}/baixar", update_host());
}

std::string_view support_base_address() {
  // Removes every trailing slash, so "a/b//" becomes "a/b". The view still points into the literal
  // and stays valid.
  std::string_view base = VANTIRO_SUPPORT_URL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace tovra
