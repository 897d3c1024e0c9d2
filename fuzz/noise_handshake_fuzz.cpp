// Feeds arbitrary bytes to the Noise XX handshake in place of one of its three messages (the first
// input byte picks which). Nothing may crash or read out of bounds, and a replaced message 2 or 3
// must never be accepted unless it is the real one: those carry tags that only the peer can make.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/noise/handshake_state.h"
#include "wire/noise/x25519.h"

namespace {

constexpr std::string_view PROTOCOL = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovra::noise;
  if (size == 0) return 0;
  const size_t replaced = data[0] % 3;
  std::span<const uint8_t> forged(data + 1, size - 1);

  static const KeyPair initiator_key = *generate_keypair();
  static const KeyPair responder_key = *generate_keypair();
  const uint8_t prologue[] = {'t', 'o', 'v', 'r', 'a', '/', '0'};
  auto initiator =
      HandshakeState::create({PROTOCOL, NoiseRole::initiator, prologue, initiator_key.private_key});
  auto responder =
      HandshakeState::create({PROTOCOL, NoiseRole::responder, prologue, responder_key.private_key});
  if (!initiator || !responder) __builtin_trap();

  HandshakeState* sides[] = {&*initiator, &*responder};
  for (size_t index = 0; index < 3; ++index) {
    HandshakeState& writer = *sides[index % 2];
    HandshakeState& reader = *sides[(index + 1) % 2];
    std::vector<uint8_t> message(1024);
    auto written = writer.write_message({}, message);
    if (!written) __builtin_trap();
    message.resize(*written);
    std::vector<uint8_t> payload(1024);
    if (index != replaced) {
      if (!reader.read_message(message, payload)) __builtin_trap();
      continue;
    }
    auto read = reader.read_message(forged, payload);
    const bool genuine = std::equal(forged.begin(), forged.end(), message.begin(), message.end());
    if (read && index > 0 && !genuine) __builtin_trap();
    if (!read && reader.phase() != HandshakeState::Phase::failed) __builtin_trap();
    return 0;
  }
  return 0;
}
