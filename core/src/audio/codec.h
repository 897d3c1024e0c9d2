// Opus set-up for shared sound: 10-ms frames of 48-kHz stereo, interleaved 32-bit floats, packets
// of at most 1000 bytes. An encoder belongs to the one thread that encodes (the sender's loop); a
// decoder to the playout that owns it, used under the playout's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kit/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace tovra {

inline constexpr uint32_t kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr size_t kFrameLength = 480;                // sample frames per 10-ms packet
inline constexpr size_t kFrameSamples = kFrameLength * 2;  // interleaved floats per packet
inline constexpr size_t kMaxOpusPacket = 1000;
inline constexpr uint32_t kSenderKbps = 128;
// The encoder's look-ahead in its low-delay mode: decoded sound comes out this much later than
// the sound that went in, so a decoded frame starts with sound captured this long before the
// frame's stamp.
inline constexpr uint64_t kCodecDelayUs = 2500;

using AudioFrame10ms = std::span<float, kFrameSamples>;

// Turns one packet, or a lost one, into 10 ms of sound. The playout's decoder: Opus in the
// program, a fake in tests. Always fills the whole frame.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // With a packet: decodes it; a packet that does not decode to exactly 10 ms gives silence.
  // Without one: conceals the missing 10 ms from the decoder's state.
  virtual void decode(std::optional<std::span<const uint8_t>> packet, AudioFrame10ms out) = 0;
};

class OpusFrameEncoder {
 public:
  OpusFrameEncoder(OpusFrameEncoder&&) noexcept = default;
  OpusFrameEncoder& operator=(OpusFrameEncoder&&) noexcept = default;
  ~OpusFrameEncoder();

  // The bit rate the encoder reports (bits per second).
  int32_t bitrate() const;
  // The look-ahead the encoder reports (sample frames at 48 kHz).
  int32_t lookahead() const;

 private:
  friend Result<OpusFrameEncoder> open_opus_encoder(uint32_t kbps);
  friend Result<std::vector<uint8_t>> encode_opus_frame(OpusFrameEncoder& encoder,
                                                        std::span<const float, kFrameSamples>);
  explicit OpusFrameEncoder(OpusEncoder* state) : state_(state) {}
  struct Free {
    void operator()(OpusEncoder* state) const;
  };
  std::unique_ptr<OpusEncoder, Free> state_;
};

class OpusFrameDecoder final : public FrameDecoder {
 public:
  void decode(std::optional<std::span<const uint8_t>> packet, AudioFrame10ms out) override;

 private:
  friend Result<std::unique_ptr<OpusFrameDecoder>> open_opus_decoder();
  explicit OpusFrameDecoder(OpusDecoder* state) : state_(state) {}
  struct Free {
    void operator()(OpusDecoder* state) const;
  };
  std::unique_ptr<OpusDecoder, Free> state_;
};

// A low-delay music encoder at `kbps` kbit/s; every other setting keeps the library's default.
// "codificador Opus não iniciou (N)" with the library's error code when it cannot be made.
[[nodiscard]] Result<OpusFrameEncoder> open_opus_encoder(uint32_t kbps);

// Encodes exactly one frame; "falha ao codificar o som (N)" on a library error.
[[nodiscard]] Result<std::vector<uint8_t>> encode_opus_frame(
    OpusFrameEncoder& encoder, std::span<const float, kFrameSamples> frame);

// "decodificador Opus não iniciou (N)" when it cannot be made.
[[nodiscard]] Result<std::unique_ptr<OpusFrameDecoder>> open_opus_decoder();

// The decoder's one operation under its name: `out` always receives 10 ms of sound or silence.
inline void decode_opus_frame(OpusFrameDecoder& decoder,
                              std::optional<std::span<const uint8_t>> packet, AudioFrame10ms out) {
  decoder.decode(packet, out);
}

}  // namespace tovra
