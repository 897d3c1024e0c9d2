/*
 * Runs a Noise handshake by interpreting the token list of the current message, so one writing
 * loop and one reading loop serve both patterns. After create, write_message and read_message
 * alternate until next_message_ reaches the pattern's count, and split then yields the transport
 * ciphers. Both sides must feed symmetric_ the same bytes in the same order, or their hashes and
 * keys differ and decryption fails. An error in a write, a read or a split goes through fail_with,
 * which ends the handshake for good.
 */
#include "wire/noise/handshake_state.h"

#include <algorithm>
#include <string>

#include "wire/noise/fixed_ephemeral.h"

namespace tovra::noise {

namespace {

bool is_initiator(NoiseRole role) { return role == NoiseRole::initiator; }

}  // namespace

Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
  auto pattern = pattern_of_protocol(config.protocol_name);
  if (!pattern) return fail("protocolo Noise não suportado: " + std::string(config.protocol_name));
  auto symmetric = SymmetricState::create(config.protocol_name);
  if (!symmetric) return std::unexpected(symmetric.error());
  HandshakeState state(std::move(*symmetric));
  state.pattern_ = *pattern;
  state.role_ = config.role;
  // Mixed in even when empty, and before any message. Sides with different prologues get different
  // hashes, which shows up as a failure at the first encrypted field.
  if (auto mixed = state.symmetric_.mix_hash(config.prologue); !mixed) {
    return std::unexpected(mixed.error());
  }
  const bool needs_static =
      is_initiator(config.role) ? pattern->initiator_static : pattern->responder_static;
  // NN sends no static key, so a configured one is ignored there, not even checked for length.
  if (needs_static) {
    auto pair = keypair_from_private(config.static_private_key);
    if (!pair) return std::unexpected(pair.error());
    state.local_static_ = *pair;
  }
  return state;
}

HandshakeState::~HandshakeState() { wipe_keys(); }

HandshakeState::Phase HandshakeState::phase() const {
  // Failure outranks the other states. split_ is tested before the count because next_message_
  // still equals pattern_.count after a split.
  if (failed_) return Phase::failed;
  if (split_) return Phase::split;
  if (next_message_ == pattern_.count) return Phase::complete;
  // Even messages are the initiator's. A responder at next_message_ 1 has initiator_writes false
  // and is_initiator false; they are equal, so it writes.
  const bool initiator_writes = next_message_ % 2 == 0;
  return initiator_writes == is_initiator(role_) ? Phase::write_message : Phase::read_message;
}

Status HandshakeState::check_turn(Phase wanted) const {
  Phase now = phase();
  if (now == wanted) return {};
  if (now == Phase::failed) return fail("handshake Noise já falhou");
  return fail("handshake Noise fora de ordem");
}

// Resetting a KeyPair runs its destructor, which wipes the private key. remote_static_ and the
// handshake hash are left, so both can still be read after split.
void HandshakeState::wipe_keys() {
  symmetric_.clear();
  local_static_.reset();
  local_ephemeral_.reset();
  fixed_ephemeral_.reset();
}

Error HandshakeState::fail_with(Error error) {
  failed_ = true;
  wipe_keys();
  return error;
}

// Does not set failed_ itself; the callers pass its error to fail_with.
Status HandshakeState::mix_dh(Token token) {
  // es is DH(initiator's e, responder's s) on both sides; se the reverse.
  const bool initiator = is_initiator(role_);
  const std::optional<KeyPair>* local = nullptr;
  const std::optional<PublicKey>* remote = nullptr;
  switch (token) {
    case Token::ee:
      local = &local_ephemeral_;
      remote = &remote_ephemeral_;
      break;
    case Token::es:
      local = initiator ? &local_ephemeral_ : &local_static_;
      remote = initiator ? &remote_static_ : &remote_ephemeral_;
      break;
    case Token::se:
      local = initiator ? &local_static_ : &local_ephemeral_;
      remote = initiator ? &remote_ephemeral_ : &remote_static_;
      break;
    case Token::ss:
      local = &local_static_;
      remote = &remote_static_;
      break;
    case Token::e:
    case Token::s:
      return fail("token Noise inválido");
  }
  if (!*local || !*remote) return fail("handshake Noise sem a chave para DH");
  auto secret = dh(**local, **remote);
  if (!secret) return std::unexpected(secret.error());
  auto mixed = symmetric_.mix_key(*secret);
  // Wiped before the result is looked at, so a failed mix_key leaves no copy here either.
  wipe(*secret);
  return mixed;
}

Result<size_t> HandshakeState::write_message(std::span<const uint8_t> payload,
                                             std::span<uint8_t> out) {
  // A call out of turn is not just refused: it fails the handshake and wipes the keys.
  if (auto turn = check_turn(Phase::write_message); !turn) {
    return std::unexpected(fail_with(turn.error()));
  }
  // Shrinking the span makes the later space checks enforce the Noise limit as well as the
  // buffer's size.
  if (out.size() > MAX_NOISE_MESSAGE) out = out.first(MAX_NOISE_MESSAGE);
  size_t used = 0;
  const MessagePattern& message = pattern_.messages[next_message_];
  for (size_t i = 0; i < message.count; ++i) {
    const Token token = message.tokens[i];
    if (token == Token::e) {
      if (fixed_ephemeral_) {
        local_ephemeral_ = *fixed_ephemeral_;
        fixed_ephemeral_.reset();
      } else {
        auto fresh = generate_keypair();
        if (!fresh) return std::unexpected(fail_with(fresh.error()));
        local_ephemeral_ = *fresh;
      }
      if (out.size() - used < DH_LEN) {
        return std::unexpected(fail_with(Error("mensagem Noise grande demais")));
      }
      std::copy(local_ephemeral_->public_key.begin(), local_ephemeral_->public_key.end(),
                out.begin() + used);
      used += DH_LEN;
      if (auto mixed = symmetric_.mix_hash(local_ephemeral_->public_key); !mixed) {
        return std::unexpected(fail_with(mixed.error()));
      }
    } else if (token == Token::s) {
      if (!local_static_) {
        return std::unexpected(fail_with(Error("handshake Noise sem chave estática local")));
      }
      // In XX an ee token comes before either s, so a cipher key exists by now and the static key
      // goes out encrypted with a tag.
      auto length = symmetric_.encrypt_and_hash(local_static_->public_key, out.subspan(used));
      if (!length) return std::unexpected(fail_with(length.error()));
      used += *length;
    } else if (auto mixed = mix_dh(token); !mixed) {
      return std::unexpected(fail_with(mixed.error()));
    }
  }
  // Asked after the tokens, since a DH token may have just set the first key. With an empty
  // payload, NN's first message is 32 bytes and its second 32 + TAG_LEN.
  const size_t tag = symmetric_.has_key() ? TAG_LEN : 0;
  if (out.size() - used < payload.size() + tag) {
    return std::unexpected(fail_with(Error("mensagem Noise grande demais")));
  }
  auto length = symmetric_.encrypt_and_hash(payload, out.subspan(used));
  if (!length) return std::unexpected(fail_with(length.error()));
  ++next_message_;
  return used + *length;
}

Result<size_t> HandshakeState::read_message(std::span<const uint8_t> message,
                                            std::span<uint8_t> payload_out) {
  if (auto turn = check_turn(Phase::read_message); !turn) {
    return std::unexpected(fail_with(turn.error()));
  }
  if (message.size() > MAX_NOISE_MESSAGE) {
    return std::unexpected(fail_with(Error("mensagem Noise grande demais")));
  }
  const Error too_short("mensagem Noise curta demais");
  size_t used = 0;
  const MessagePattern& pattern = pattern_.messages[next_message_];
  for (size_t i = 0; i < pattern.count; ++i) {
    const Token token = pattern.tokens[i];
    if (token == Token::e) {
      if (message.size() - used < DH_LEN) return std::unexpected(fail_with(too_short));
      PublicKey key;
      std::copy_n(message.begin() + used, DH_LEN, key.begin());
      used += DH_LEN;
      remote_ephemeral_ = key;
      if (auto mixed = symmetric_.mix_hash(key); !mixed) {
        return std::unexpected(fail_with(mixed.error()));
      }
    } else if (token == Token::s) {
      const size_t length = DH_LEN + (symmetric_.has_key() ? TAG_LEN : 0);
      if (message.size() - used < length) return std::unexpected(fail_with(too_short));
      PublicKey key;
      auto opened = symmetric_.decrypt_and_hash(message.subspan(used, length), key);
      if (!opened) return std::unexpected(fail_with(opened.error()));
      used += length;
      // Stored before the following DH token and the payload tag are checked, so the key is proven
      // to be the peer's only when this whole call succeeds.
      remote_static_ = key;
    } else if (auto mixed = mix_dh(token); !mixed) {
      return std::unexpected(fail_with(mixed.error()));
    }
  }
  std::span<const uint8_t> rest = message.subspan(used);
  const size_t tag = symmetric_.has_key() ? TAG_LEN : 0;
  // Has to come before the next test, where rest.size() - tag would otherwise wrap around.
  if (rest.size() < tag) return std::unexpected(fail_with(too_short));
  if (rest.size() - tag > payload_out.size()) {
    return std::unexpected(fail_with(Error("carga do handshake Noise não cabe no buffer")));
  }
  auto length = symmetric_.decrypt_and_hash(rest, payload_out);
  if (!length) return std::unexpected(fail_with(length.error()));
  ++next_message_;
  return length;
}

Result<TransportState> HandshakeState::split() {
  if (auto turn = check_turn(Phase::complete); !turn) {
    return std::unexpected(fail_with(turn.error()));
  }
  auto pair = symmetric_.split();
  if (!pair) return std::unexpected(fail_with(pair.error()));
  TransportState transport;
  // The responder takes the pair the other way round, so each side's send matches the other's
  // receive.
  if (is_initiator(role_)) {
    transport.send = std::move(pair->first);
    transport.receive = std::move(pair->second);
  } else {
    transport.send = std::move(pair->second);
    transport.receive = std::move(pair->first);
  }
  wipe_keys();
  split_ = true;
  return transport;
}

// Must be called before message 0 is written or read, even by a responder, whose own e comes in
// message 1. An error here leaves the handshake usable.
Status use_fixed_ephemeral(HandshakeState& state, std::span<const uint8_t> private_key) {
  if (state.next_message_ != 0 || state.failed_) {
    return fail("chave efêmera fixa só antes da primeira mensagem");
  }
  auto pair = keypair_from_private(private_key);
  if (!pair) return std::unexpected(pair.error());
  state.fixed_ephemeral_ = *pair;
  return {};
}

}  // namespace tovra::noise
