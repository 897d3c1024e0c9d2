// What the build fixes for the automatic update: the update host, the download page and the public
// key that every manifest must be signed for. Set as CMake cache entries (VANTIRO_UPDATE_HOST,
// VANTIRO_DOWNLOAD_PAGE, VANTIRO_MANIFEST_KEY) and compiled in; nothing here is read at run time.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

inline constexpr std::string_view kProgramVersion = "0.4.1";

// The update host's name, as in "vantiro.app".
std::string_view update_host();

// The maker's Ed25519 public key: 43 characters of base64url without padding. A build made
// without one carries an empty text, which refuses every manifest ("chave pública inválida").
std::string_view manifest_public_key();

// https://<host>/atualizacoes/manifesto.json
std::string manifest_url();

// The address of the page where the user downloads the program by hand: the build's setting, else
// https://<host>/baixar.
std::string default_download_page();

}  // namespace tovra
