/*
 * Runs sound through the Opus encoder and decoder one 10-ms stereo frame at a time and checks bit
 * rate, look-ahead, packet size and what comes out without a usable packet. Both sides keep state
 * between frames, so the tests that judge sound first feed consecutive frames. Output buffers are
 * filled beforehand with a value that the expected result excludes, which shows that the decoder
 * really wrote them.
 */
#include "audio/codec.h"

#include <opus.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tovra {
namespace {

using Frame = std::array<float, kFrameSamples>;

// 10 ms of a 440-Hz tone (left) and 660 Hz (right), continuing from `first` sample frames in.
Frame tone(size_t first) {
  Frame f{};
  for (size_t i = 0; i < kFrameLength; ++i) {
    // Time counts from the start of the stream, not of the frame, so the sine runs on without a
    // jump at frame borders.
    const double t = static_cast<double>(first + i) / kAudioRate;
    f[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
    f[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return f;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(Opus, EncoderAt128KbpsAndItsPacketsDecodeTo10Ms) {
  auto encoder = open_opus_encoder(kSenderKbps);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  EXPECT_EQ(encoder->bitrate(), 128000);
  // The listener's delay figure counts this look-ahead.
  EXPECT_EQ(static_cast<uint64_t>(encoder->lookahead()) * 1'000'000 / kAudioRate, kCodecDelayUs);
  auto decoder = open_opus_decoder();
  ASSERT_TRUE(decoder) << decoder.error().chain();

  Frame out{};
  double late_rms = 0;
  for (size_t n = 0; n < 20; ++n) {
    const Frame in = tone(n * kFrameLength);
    auto packet = encode_opus_frame(*encoder, in);
    ASSERT_TRUE(packet) << packet.error().chain();
    EXPECT_FALSE(packet->empty());
    EXPECT_LE(packet->size(), kMaxOpusPacket);
    out.fill(2.0f);
    decode_opus_frame(**decoder, std::span<const uint8_t>(*packet), out);
    // Overwritten on each pass, so only the last of the 20 frames is judged, after the codec's
    // start-up.
    late_rms = rms(out);
  }
  // A 0.5-amplitude sine has an RMS of about 0.354 once the codec has settled.
  EXPECT_NEAR(late_rms, 0.354, 0.05);
}

TEST(Opus, NoisePacketsStayWithin1000Bytes) {
  // 510 kbit/s averages 637.5 bytes per 10 ms, and noise is hard to compress, so this presses
  // towards the limit.
  auto encoder = open_opus_encoder(510);
  ASSERT_TRUE(encoder);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int n = 0; n < 50; ++n) {
    Frame in;
    for (float& s : in) s = noise(random);
    auto packet = encode_opus_frame(*encoder, in);
    ASSERT_TRUE(packet);
    EXPECT_LE(packet->size(), kMaxOpusPacket);
  }
}

TEST(Opus, LostPacketIsConcealedAndA20MsPacketIsSilence) {
  auto encoder = open_opus_encoder(kSenderKbps);
  auto decoder = open_opus_decoder();
  ASSERT_TRUE(encoder && decoder);
  Frame out{};
  for (size_t n = 0; n < 10; ++n) {
    auto packet = encode_opus_frame(*encoder, tone(n * kFrameLength));
    ASSERT_TRUE(packet);
    decode_opus_frame(**decoder, std::span<const uint8_t>(*packet), out);
  }
  out.fill(0.0f);
  // No packet stands for a lost one; the decoder continues from the ten frames before it.
  decode_opus_frame(**decoder, std::nullopt, out);
  EXPECT_GT(rms(out), 0.05) << "a lost packet right after sound is concealed, not silence";

  // A packet of 20 ms (960 sample frames) does not fit a 10-ms frame.
  int error = 0;
  // Uses libopus directly to get a longer frame; opus_encode_float counts 960 samples per channel,
  // hence 1920 floats.
  OpusEncoder* wide = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> twenty(2 * 960);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = tone(0)[i % kFrameSamples];
  std::vector<uint8_t> packet(1000);
  int n = opus_encode_float(wide, twenty.data(), 960, packet.data(), 1000);
  opus_encoder_destroy(wide);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<size_t>(n));
  out.fill(1.0f);
  decode_opus_frame(**decoder, std::span<const uint8_t>(packet), out);
  EXPECT_EQ(rms(out), 0.0);

  // Bytes that are no Opus packet give silence as well.
  const std::vector<uint8_t> garbage{0xFF, 0xFF, 0xFF};
  // The decode before left zeros here, so without a refill an untouched buffer would pass as
  // silence.
  out.fill(1.0f);
  decode_opus_frame(**decoder, std::span<const uint8_t>(garbage), out);
  EXPECT_EQ(rms(out), 0.0);
}

}  // namespace
}  // namespace tovra
