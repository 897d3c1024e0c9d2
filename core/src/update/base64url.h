// base64url (RFC 4648, section 5) without padding, as the signed update manifest carries its key,
// its signature and its data. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tovra {

// Decodes strictly: only A-Z a-z 0-9 '-' '_'; '=' is refused wherever it stands, as is white space;
// a last group of a single character is refused, and the unused low bits of the last character
// must be zero, so every byte string has exactly one accepted text.
[[nodiscard]] Result<std::vector<uint8_t>> decode_base64url(std::string_view text);

// The one text that decode_base64url gives `bytes` back for.
std::string encode_base64url(std::span<const uint8_t> bytes);

}  // namespace tovra
