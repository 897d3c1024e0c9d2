/*
 * Wraps libopus encoder and decoder states in owning objects and passes one 10-ms frame through
 * them per call. The open functions create a state, check it and hand it to a wrapper that
 * destroys it at the end. The state carries over from frame to frame, so one object serves one
 * stream, in order. Encoding returns a library error to its caller, while decoding turns one into
 * silence.
 */
#include "audio/codec.h"

#include <opus.h>

#include <algorithm>

#include <fmt/format.h>

namespace tovra {

void OpusFrameEncoder::Free::operator()(OpusEncoder* state) const { opus_encoder_destroy(state); }
void OpusFrameDecoder::Free::operator()(OpusDecoder* state) const { opus_decoder_destroy(state); }

OpusFrameEncoder::~OpusFrameEncoder() = default;

int32_t OpusFrameEncoder::bitrate() const {
  opus_int32 value = 0;
  opus_encoder_ctl(state_.get(), OPUS_GET_BITRATE(&value));
  return value;
}

int32_t OpusFrameEncoder::lookahead() const {
  opus_int32 value = 0;
  opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD(&value));
  return value;
}

Result<OpusFrameEncoder> open_opus_encoder(uint32_t kbps) {
  int error = OPUS_OK;
  OpusEncoder* state = opus_encoder_create(static_cast<opus_int32>(kAudioRate), kAudioChannels,
                                           OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (state == nullptr || error != OPUS_OK) {
    // No wrapper owns the state yet, so it must be freed by hand.
    if (state != nullptr) opus_encoder_destroy(state);
    return fail(fmt::format("codificador Opus não iniciou ({})", error));
  }
  OpusFrameEncoder encoder(state);
  // Failed requests leave the library's defaults, which still encode.
  opus_encoder_ctl(state, OPUS_SET_BITRATE(static_cast<opus_int32>(kbps) * 1000));
  opus_encoder_ctl(state, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  return encoder;
}

Result<std::vector<uint8_t>> encode_opus_frame(OpusFrameEncoder& encoder,
                                               std::span<const float, kFrameSamples> frame) {
  std::vector<uint8_t> packet(kMaxOpusPacket);
  // The library counts samples per channel, so the length is 480 although the span holds 960
  // floats.
  opus_int32 n =
      opus_encode_float(encoder.state_.get(), frame.data(), static_cast<int>(kFrameLength),
                        packet.data(), static_cast<opus_int32>(kMaxOpusPacket));
  if (n < 0) return fail(fmt::format("falha ao codificar o som ({})", n));
  // n is the count of bytes written; at 128 kbit/s a 10-ms frame averages about 160.
  packet.resize(static_cast<size_t>(n));
  return packet;
}

Result<std::unique_ptr<OpusFrameDecoder>> open_opus_decoder() {
  int error = OPUS_OK;
  OpusDecoder* state =
      opus_decoder_create(static_cast<opus_int32>(kAudioRate), kAudioChannels, &error);
  if (state == nullptr || error != OPUS_OK) {
    if (state != nullptr) opus_decoder_destroy(state);
    return fail(fmt::format("decodificador Opus não iniciou ({})", error));
  }
  return std::unique_ptr<OpusFrameDecoder>(new OpusFrameDecoder(state));
}

void OpusFrameDecoder::decode(std::optional<std::span<const uint8_t>> packet, AudioFrame10ms out) {
  const unsigned char* data = packet ? packet->data() : nullptr;
  opus_int32 length = packet ? static_cast<opus_int32>(packet->size()) : 0;
  // An empty packet is a lost one for the library as well.
  if (length == 0) data = nullptr;
  int got =
      opus_decode_float(state_.get(), data, length, out.data(), static_cast<int>(kFrameLength), 0);
  // Catches negative error codes as well as shorter packets, such as 240 sample frames for 5 ms,
  // so no half-filled frame is played.
  if (got != static_cast<int>(kFrameLength)) std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace tovra
