// Sound from one computer's output to another's, in one process: two sound servers, each with
// its null sink. A tone played into A's sink is captured from its monitor, cut into 10-ms frames,
// Opus-coded and sealed as audio datagrams, opened, pushed into B's playout and played on B's
// sink, whose monitor must then carry it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/audio_clock.h"
#include "audio/codec.h"
#include "audio/device.h"
#include "audio/frame_cutter.h"
#include "audio/wire.h"
#include "support/pulse_server.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

TEST(SoundPath, AToneIntoOneSinkIsHeardFromTheOther) {
  test::ScratchDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv config_env("XDG_CONFIG_HOME", home.path().string());
  test::ScopedEnv server_env("PULSE_SERVER", std::nullopt);
  test::ScopedEnv output_env("TOVRA_AUDIO_OUTPUT", std::nullopt);
  test::PulseServer server_a(false);
  test::PulseServer server_b(false);
  if (!server_a.running() || !server_b.running()) GTEST_SKIP() << "no PulseAudio server";
  auto a = make_pulse_backend(server_a.address());
  auto b = make_pulse_backend(server_b.address());

  // B: the listener's playout on its output, and a recorder of what B's sink plays.
  auto decoder = open_opus_decoder();
  ASSERT_TRUE(decoder) << decoder.error().chain();
  auto playout = std::make_shared<SharedPlayout>(std::move(*decoder));
  auto report = std::make_shared<SharedPlayoutReport>();
  auto output = open_playout_output(*b, playout, report);
  ASSERT_TRUE(output) << output.error().chain();
  std::mutex heard_mutex;
  std::condition_variable heard_changed;
  float loudest = 0;
  auto recorder = open_loopback_capture(*b, [&](CaptureBlock&& block) {
    float peak = 0;
    for (float sample : block.samples) peak = std::max(peak, std::abs(sample));
    std::lock_guard lock(heard_mutex);
    loudest = std::max(loudest, peak);
    heard_changed.notify_all();
    return true;
  });
  ASSERT_TRUE(recorder) << recorder.error().chain();

  // A: the sender's capture, handed to a send thread through a bounded queue.
  std::mutex queue_mutex;
  std::condition_variable queued;
  std::deque<CaptureBlock> queue;
  auto capture = open_loopback_capture(*a, [&](CaptureBlock&& block) {
    std::lock_guard lock(queue_mutex);
    if (queue.size() >= 256) return false;
    queue.push_back(std::move(block));
    queued.notify_one();
    return true;
  });
  ASSERT_TRUE(capture) << capture.error().chain();

  auto key = desk::fresh_session_key();
  ASSERT_TRUE(key);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread sender([&, rate = capture->sample_rate] {
    FrameCutter cutter(rate);
    auto encoder = open_opus_encoder(kSenderKbps);
    ASSERT_TRUE(encoder);
    desk::PacketSealer sealer(*key, 0);
    AudioFlowReceiver receiver(*key, 0);
    while (!stop) {
      CaptureBlock block;
      {
        std::unique_lock lock(queue_mutex);
        if (!queued.wait_for(lock, 50ms, [&] { return !queue.empty(); })) continue;
        block = std::move(queue.front());
        queue.pop_front();
      }
      cutter.push(block.samples, block.capture_time_us,
                  [&](uint32_t seq, uint64_t ts, std::span<const float> frame) {
                    auto opus = encode_opus_frame(*encoder, std::span<const float, kFrameSamples>(
                                                                frame.data(), frame.size()));
                    if (!opus) return false;
                    auto datagram = seal_audio_packet(sealer, AudioFramePacket{seq, ts, *opus});
                    if (!datagram) return false;
                    auto packet = receiver.receive(*datagram);
                    if (!packet) return false;
                    const auto& received = std::get<AudioFramePacket>(*packet);
                    playout->with_lock([&](Playout& p) {
                      p.push(received.seq, received.ts, received.opus, monotonic_us());
                    });
                    sent += 1;
                    return true;
                  });
    }
  });

  const uint32_t rate = capture->sample_rate;
  auto device = choose_output_device(*a);
  ASSERT_TRUE(device);
  auto config = a->output_config(*device);
  ASSERT_TRUE(config);
  uint64_t frame = 0;
  auto tone = a->open_output_f32(
      *device, config->channels, rate,
      [&frame, rate, channels = config->channels](std::span<float> buffer, const StreamInstants&) {
        for (size_t i = 0; i + channels <= buffer.size(); i += channels, ++frame) {
          const float value = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f *
                                              static_cast<float>(frame) / static_cast<float>(rate));
          for (size_t c = 0; c < channels; ++c) buffer[i + c] = value;
        }
      },
      [](const std::string&) {});
  ASSERT_TRUE(tone) << tone.error().chain();

  // A new stream on an idle null sink can take a few seconds to show; give it room.
  bool heard = false;
  {
    std::unique_lock lock(heard_mutex);
    heard = heard_changed.wait_for(lock, 20s, [&] { return loudest > 0.2f; });
  }
  stop = true;
  sender.join();
  EXPECT_TRUE(heard) << "loudest " << loudest << " after " << sent.load() << " frames";
  EXPECT_FALSE(output->output_failed->load());
  tone->reset();
  capture->capture.reset();
  capture->silent.reset();
  recorder->capture.reset();
  recorder->silent.reset();
  output->stream.reset();
}

}  // namespace
}  // namespace tovra
