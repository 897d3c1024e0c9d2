// Noise handshake patterns as data (Noise section 7): the tokens of each message, read by the one
// engine in HandshakeState. Only the interactive patterns without pre-messages that this system and
// its tests use are listed. Constants; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::noise {

enum class Token : uint8_t { e, s, ee, es, se, ss };

inline constexpr size_t MAX_TOKENS = 4;
inline constexpr size_t MAX_MESSAGES = 3;

struct MessagePattern {
  std::array<Token, MAX_TOKENS> tokens{};
  size_t count = 0;
};

// Messages alternate, the initiator writing the first.
struct HandshakePattern {
  std::string_view name;
  std::array<MessagePattern, MAX_MESSAGES> messages{};
  size_t count = 0;
  bool initiator_static = false;  // the initiator sends a static key, so needs one
  bool responder_static = false;
};

// -> e
// <- e, ee
inline constexpr HandshakePattern PATTERN_NN{
    "NN", {{{{Token::e}, 1}, {{Token::e, Token::ee}, 2}}}, 2, false, false};

// -> e
// <- e, ee, s, es
// -> s, se
inline constexpr HandshakePattern PATTERN_XX{"XX",
                                             {{{{Token::e}, 1},
                                               {{Token::e, Token::ee, Token::s, Token::es}, 4},
                                               {{Token::s, Token::se}, 2}}},
                                             3,
                                             true,
                                             true};

// The pattern of a full protocol name "Noise_<pattern>_25519_ChaChaPoly_BLAKE2s"; none for any
// other pattern or primitives.
std::optional<HandshakePattern> pattern_of_protocol(std::string_view protocol_name);

}  // namespace tovra::noise
