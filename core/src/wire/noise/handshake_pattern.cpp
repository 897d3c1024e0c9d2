/*
 * Maps a full protocol name to its handshake pattern by matching the text between a fixed prefix
 * and suffix against the known patterns.
 */
#include "wire/noise/handshake_pattern.h"

namespace tovra::noise {

std::optional<HandshakePattern> pattern_of_protocol(std::string_view protocol_name) {
  constexpr std::string_view prefix = "Noise_";
  constexpr std::string_view suffix = "_25519_ChaChaPoly_BLAKE2s";
  if (!protocol_name.starts_with(prefix) || !protocol_name.ends_with(suffix)) return std::nullopt;
  // For Noise_XX_25519_ChaChaPoly_BLAKE2s, 33 - 6 - 25 leaves the 2 characters XX.
  std::string_view name =
      protocol_name.substr(prefix.size(), protocol_name.size() - prefix.size() - suffix.size());
  for (const HandshakePattern& pattern : {PATTERN_NN, PATTERN_XX}) {
    if (pattern.name == name) return pattern;
  }
  return std::nullopt;
}

}  // namespace tovra::noise
