#include "update/build_settings.h"

#include <fmt/format.h>

#ifndef VANTIRO_UPDATE_HOST
#define VANTIRO_UPDATE_HOST "vantiro.app"
#endif
#ifndef VANTIRO_DOWNLOAD_PAGE
#define VANTIRO_DOWNLOAD_PAGE ""
#endif
#ifndef VANTIRO_MANIFEST_KEY
#define VANTIRO_MANIFEST_KEY ""
#endif

namespace tovra {

std::string_view update_host() { return VANTIRO_UPDATE_HOST; }

std::string_view manifest_public_key() { return VANTIRO_MANIFEST_KEY; }

std::string manifest_url() {
  return fmt::format("https://{}/atualizacoes/manifesto.json", update_host());
}

std::string default_download_page() {
  std::string_view page = VANTIRO_DOWNLOAD_PAGE;
  if (!page.empty()) return std::string(page);
  return fmt::format("https://{}/baixar", update_host());
}

}  // namespace tovra
