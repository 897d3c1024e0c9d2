// Feeds arbitrary bytes to the readers of settings.json, peers.json and identity.json. Whatever
// reads must write back in the file's own layout and read again to the same record; nothing may
// crash, leak or read out of bounds. The same bytes as a log line must come out of the escape
// with no control byte left and escaping nothing further.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/identity.h"
#include "state/log.h"
#include "state/peers.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto settings = tovra::parse_settings(text)) {
    auto again = tovra::parse_settings(tovra::settings_json(*settings));
    if (!again || !(*again == *settings)) __builtin_trap();
  }
  if (auto peers = tovra::parse_peers(text)) {
    auto again = tovra::parse_peers(tovra::write_peers_json(*peers));
    if (!again || !(*again == *peers)) __builtin_trap();
  }
  if (auto identity = tovra::parse_identity(text)) {
    auto again = tovra::parse_identity(tovra::identity_json(*identity));
    if (!again || !(*again == *identity)) __builtin_trap();
    (void)tovra::private_key_bytes(*identity);
  }
  std::string logged = tovra::escape_log_text(text);
  for (unsigned char c : logged) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  if (tovra::escape_log_text(logged) != logged) __builtin_trap();
  return 0;
}
