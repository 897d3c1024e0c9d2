// What the build fixes for the online services: the update host, the download page, the public
// key that every manifest must be signed for, and the support service's address. Set as CMake
// cache entries (VANTIRO_UPDATE_HOST, VANTIRO_DOWNLOAD_PAGE, VANTIRO_MANIFEST_KEY,
// VANTIRO_SUPPORT_URL) and compiled in; nothing here is read at run time. None has a default: a
// build that names no update host or carries no key contacts no update host at all, and one
// without a support address sends no support request.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

inline constexpr std::string_view kProgramVersion = "0.4.1";

// The update host's name, as in "atualizacoes.exemplo"; empty when the build names none.
std::string_view update_host();

// The maker's Ed25519 public key: 43 characters of base64url without padding. A build made
// without one carries an empty text, which refuses every manifest ("chave pública inválida").
std::string_view manifest_public_key();

// Whether this build updates itself: it names an update host and carries a key.
bool updates_configured();

// https://<host>/atualizacoes/manifesto.json; empty without an update host.
std::string manifest_url();

// The address of the page where the user downloads the program by hand: the build's setting, else
// https://<host>/baixar, else empty.
std::string default_download_page();

// The support service's base address (https://...), without a trailing '/'; empty when the build
// has none.
std::string_view support_base_address();

}  // namespace tovra
