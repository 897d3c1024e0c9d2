// The sound path's per-frame costs: Opus encoding and decoding of one 10-ms stereo frame at
// 128 kbit/s, and one device buffer of the playout (a push and a pull of 10 ms, decoding and
// resampling included), each printed after the table as a share of the 10 ms of sound it
// handles: the budget of a real-time audio thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/codec.h"
#include "audio/playout.h"
#include "rate_reporter.h"

namespace {

using namespace tovra;

// Music-like input: two tones and a little noise, continuing across frames.
std::vector<float> program_material(size_t frames) {
  std::vector<float> out(frames * 2);
  uint32_t noise = 12345;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kAudioRate;
    noise = noise * 1664525 + 1013904223;
    const float hiss = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    out[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t)) + 0.05f * hiss;
    out[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 554 * t)) - 0.05f * hiss;
  }
  return out;
}

constexpr size_t kLoopFrames = 100;  // one second of material, used round and round

std::vector<std::vector<uint8_t>> encoded_second() {
  auto encoder = open_opus_encoder(kSenderKbps);
  const auto pcm = program_material(kLoopFrames * kFrameLength);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t n = 0; n < kLoopFrames; ++n) {
    std::span<const float, kFrameSamples> frame(pcm.data() + n * kFrameSamples, kFrameSamples);
    packets.push_back(encode_opus_frame(*encoder, frame).value());
  }
  return packets;
}

void opus_encode(benchmark::State& state) {
  auto encoder = open_opus_encoder(kSenderKbps);
  const auto pcm = program_material(kLoopFrames * kFrameLength);
  size_t n = 0;
  for (auto _ : state) {
    std::span<const float, kFrameSamples> frame(pcm.data() + n * kFrameSamples, kFrameSamples);
    auto packet = encode_opus_frame(*encoder, frame);
    benchmark::DoNotOptimize(packet);
    n = (n + 1) % kLoopFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void opus_decode(benchmark::State& state) {
  const auto packets = encoded_second();
  auto decoder = open_opus_decoder().value();
  std::array<float, kFrameSamples> out{};
  size_t n = 0;
  for (auto _ : state) {
    decode_opus_frame(*decoder, std::span<const uint8_t>(packets[n]), out);
    benchmark::DoNotOptimize(out.data());
    n = (n + 1) % kLoopFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

// One 10-ms device buffer: the packet that arrived in those 10 ms is pushed, then the device pulls
// 10 ms of frames at its rate.
void playout_buffer(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const size_t device_frames = rate / 100;
  const auto packets = encoded_second();
  Playout playout(open_opus_decoder().value());
  std::vector<float> out(device_frames * 2);
  uint64_t now = 1'000'000;
  uint32_t seq = 0;
  auto step = [&] {
    playout.push(seq, uint64_t{seq} * 10'000, packets[seq % kLoopFrames], now);
    auto stamp = playout.pull(out, 2, rate);
    benchmark::DoNotOptimize(stamp);
    ++seq;
    now += 10'000;
  };
  for (int i = 0; i < 200; ++i) step();  // primed and settled
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(opus_encode);
BENCHMARK(opus_decode);
BENCHMARK(playout_buffer)->Arg(48000)->Arg(44100);

int main(int argc, char** argv) {
  return run_with_rates(argc, argv, [](const RateReporter& r) {
    auto share = [&](const char* what, const char* name) {
      const double rate = r.rate(name);
      if (rate <= 0) return;
      const double us = 1e6 / rate;
      std::printf("%-40s %8.1f µs per 10-ms frame = %.2f %% of real time\n", what, us,
                  us / 10'000.0 * 100.0);
    };
    share("Opus encode (128 kbit/s, stereo)", "opus_encode");
    share("Opus decode", "opus_decode");
    share("playout push + pull, 48 kHz device", "playout_buffer/48000");
    share("playout push + pull, 44.1 kHz device", "playout_buffer/44100");
  });
}
