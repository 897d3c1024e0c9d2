// A sound backend whose streams run by themselves, as a sound server's would: each stream is a
// thread that calls its data callback every 10 ms with 480 frames. The loopback capture plays a
// 440-Hz tone at half scale (or silence); the outputs keep the loudest sample they were given and
// how many buffers carried sound. Safe to use from any thread; dropping a stream joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"

namespace tovra::fakes {

// The streams keep a raw pointer to the backend and their ticks write its counters, so the backend
// must outlive each stream it opened.
class LiveSoundBackend final : public SoundBackend {
 public:
  static constexpr uint32_t kRate = 48000;
  // 480 frames at 48000 per second last 10 ms, the period of Ticking; the two have to change
  // together.
  static constexpr size_t kBlock = 480;

  std::atomic<bool> tone{true};
  // A maximum over all the output streams since the backend was built; nothing here lowers it
  // again.
  std::atomic<float> loudest_played{0};
  std::atomic<uint64_t> loud_buffers{0};
  std::atomic<int> open_streams{0};
  std::atomic<int> loopbacks_opened{0};

  // Kind ("f32", "loopback") → error text of an open that fails.
  void fail_open(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    failures_[kind] = text;
  }

  Result<std::vector<std::string>> output_devices() override {
    return std::vector<std::string>{"Saída falsa"};
  }
  Result<std::optional<std::string>> default_output() override {
    return std::optional<std::string>("Saída falsa");
  }
  Result<DeviceConfig> output_config(const std::string&) override {
    return DeviceConfig{SampleFormat::f32, "float32le", 2, kRate};
  }
  Result<std::unique_ptr<SoundStream>> open_output_f32(const std::string&, uint16_t channels,
                                                       uint32_t, OutputF32 data,
                                                       StreamError) override {
    if (auto failure = failure_of("f32")) return fail(*failure);
    // The callback moves into the tick, so it lives as long as the stream. The buffer starts at
    // zero, and a callback that writes nothing therefore counts as silence.
    return std::make_unique<Ticking>(this, [this, channels, data = std::move(data)] {
      std::vector<float> buffer(kBlock * channels);
      const uint64_t now = now_ns();
      data(buffer, StreamInstants{now, now + 5'000'000});
      float peak = 0;
      for (float sample : buffer) peak = std::max(peak, std::abs(sample));
      // The threshold lies well under the tone's peak of 0.5 and above silence, so near-silent
      // noise is not counted as sound.
      if (peak > 0.05f) loud_buffers.fetch_add(1);
      float old = loudest_played.load();
      // Raises the maximum without a lock. A failed exchange reloads old: with peak 0.4 and old
      // 0.3, another stream storing 0.5 makes old 0.5 and ends the loop, so a larger value is not
      // overwritten.
      while (peak > old && !loudest_played.compare_exchange_weak(old, peak)) {
      }
    });
  }
  Result<std::unique_ptr<SoundStream>> open_output_i16(const std::string&, uint16_t, uint32_t,
                                                       OutputI16, StreamError) override {
    return fail("só f32");
  }
  Result<std::unique_ptr<SoundStream>> open_loopback(const std::string&, uint16_t channels,
                                                     uint32_t, uint32_t, CaptureData data,
                                                     StreamError) override {
    if (auto failure = failure_of("loopback")) return fail(*failure);
    loopbacks_opened.fetch_add(1);
    // The frame counter lasts from one block to the next. The second block starts at frame 480,
    // 4.4 periods into the tone, so starting again from 0 would make a jump. It sits behind a
    // pointer because the lambda is not mutable and could not change a counter held by value.
    auto phase = std::make_shared<uint64_t>(0);
    return std::make_unique<Ticking>(this, [this, channels, phase, data = std::move(data)] {
      std::vector<float> block(kBlock * channels);
      for (size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>((*phase)++) / kRate;
        // The switch is read per frame, so the tone can stop inside a block; the phase runs on
        // during silence.
        const float value =
            tone.load() ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t)) : 0;
        // Samples are interleaved: with two channels, frame 3 fills indexes 6 and 7.
        for (size_t c = 0; c < channels; ++c) block[i * channels + c] = value;
      }
      const uint64_t now = now_ns();
      data(block, StreamInstants{now, now - 10'000'000});
    });
  }

 private:
  class Ticking final : public SoundStream {
   public:
    // The thread starts in the body, once the other members exist, and the stream is counted as
    // open before its first tick.
    Ticking(LiveSoundBackend* owner, std::function<void()> tick) : owner_(owner) {
      owner_->open_streams.fetch_add(1);
      thread_ = std::thread([this, tick = std::move(tick)] {
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
          tick();
          // The next time is worked out from the previous one, not from now, so delays do not add
          // up. A tick of 4 ms sleeps about 6, and a late one is followed by a shorter sleep or
          // none.
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      });
    }
    ~Ticking() override {
      // The flag is seen after the current tick and sleep, so closing can take about 10 ms. The
      // count drops after the join, when no callback can still run. A stream must not be destroyed
      // from its own callback, since a thread cannot join itself.
      stop_.store(true);
      thread_.join();
      owner_->open_streams.fetch_sub(1);
    }

   private:
    LiveSoundBackend* owner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  static uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // Returns a copy made under the lock, so the text stays valid if fail_open changes the map
  // meanwhile.
  std::optional<std::string> failure_of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(kind);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> failures_;
};

}  // namespace tovra::fakes
