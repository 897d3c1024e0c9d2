// Feeds arbitrary bytes to the readers of the update check: the envelope and its signature check,
// the manifest record with its validation, base64url, version texts and atualizacao.json. Nothing
// may crash, leak or read out of bounds; what decodes must encode back to the same text, and a
// manifest that reads must write back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/base64url.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A valid curve point (the base point's encoding), so that the signature check itself runs.
  (void)tovra::verify_manifest(text, "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY");
  if (auto manifest = tovra::json::read_document<tovra::Manifest>(text)) {
    (void)tovra::validate_manifest(*manifest);
    std::string written;
    if (!tovra::json::write_value(written, *manifest)) __builtin_trap();
    auto again = tovra::json::read_document<tovra::Manifest>(written);
    if (!again || !(*again == *manifest)) __builtin_trap();
  }
  if (auto bytes = tovra::decode_base64url(text)) {
    if (tovra::encode_base64url(*bytes) != text) __builtin_trap();
  }
  (void)tovra::parse_version(text);
  (void)tovra::parse_update_prefs(text);
  if (tovra::is_plain_version(text) && text.find('/') != std::string_view::npos) __builtin_trap();
  (void)tovra::partial_name(text);
  return 0;
}
