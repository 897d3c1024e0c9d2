// Sound devices: the listener's output stream, which drains the playout, and the sender's loopback
// capture of everything its own output device plays.
//
// The sound system is reached through a small `SoundBackend` (device list, default device, default
// configuration, f32/i16 output streams and the capture of an output device), served on Linux by
// the PulseAudio client API (device/pulse_backend.cpp, which PipeWire serves too) and by a fake in
// the tests. Everything above the backend (device choice, sample conversion, stereo folding,
// capture times, error texts) lives here and runs the same on both.
//
// Threads: the backend calls each stream's data and error callbacks on a thread of its own. The
// output callback takes the playout's mutex and then the report's (playout_fill); the capture
// callback only offers blocks to the sender without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/playout.h"
#include "kit/error.h"

namespace tovra {

enum class SampleFormat { f32, i16, other };

struct DeviceConfig {
  SampleFormat format = SampleFormat::f32;
  std::string format_name;  // how the sound system names the format, for error texts
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
};

// Instants handed to the data callbacks: nanoseconds on the monotonic clock.
struct StreamInstants {
  uint64_t callback_ns = 0;
  uint64_t device_ns = 0;  // when the buffer plays (output) or was captured (capture)
};

// A running stream; dropping it stops the stream and waits until no callback runs any more.
class SoundStream {
 public:
  virtual ~SoundStream() = default;
};

using OutputF32 = std::function<void(std::span<float>, const StreamInstants&)>;
using OutputI16 = std::function<void(std::span<int16_t>, const StreamInstants&)>;
using CaptureData = std::function<void(std::span<const float>, const StreamInstants&)>;
using StreamError = std::function<void(const std::string& error)>;

// The speakers of an output device silenced while its sound is still captured.
struct Silencing {
  std::unique_ptr<SoundStream> held;  // dropping it gives the speakers their sound back
  std::string device;                 // the device to capture instead of the silenced one
};

class SoundBackend {
 public:
  virtual ~SoundBackend() = default;
  // The output devices with their names, in the order the system lists them.
  virtual Result<std::vector<std::string>> output_devices() = 0;
  // The system's default output device; none when there is no output at all.
  virtual Result<std::optional<std::string>> default_output() = 0;
  virtual Result<DeviceConfig> output_config(const std::string& device) = 0;
  virtual Result<std::unique_ptr<SoundStream>> open_output_f32(const std::string& device,
                                                               uint16_t channels, uint32_t rate,
                                                               OutputF32 data,
                                                               StreamError error) = 0;
  virtual Result<std::unique_ptr<SoundStream>> open_output_i16(const std::string& device,
                                                               uint16_t channels, uint32_t rate,
                                                               OutputI16 data,
                                                               StreamError error) = 0;
  // A capture of what the output device plays, f32 samples, with a buffer of `buffer_frames`.
  virtual Result<std::unique_ptr<SoundStream>> open_loopback(const std::string& device,
                                                             uint16_t channels, uint32_t rate,
                                                             uint32_t buffer_frames,
                                                             CaptureData data,
                                                             StreamError error) = 0;
  // Silences what `device` plays on the computer's own speakers; the returned device carries the
  // sound for the capture. Backends that cannot do it say why.
  virtual Result<Silencing> silence_output(const std::string&) {
    return fail("este sistema de som não deixa calar os alto-falantes");
  }
  // Gives back speakers that an earlier run of the program left silenced.
  virtual void give_back_leftovers() {}
};

// The PulseAudio client backend on `server` ("unix:<socket>"); empty: the server that
// PULSE_SERVER and the usual client settings choose. `guard_program` (this program's own
// executable) is started as the guard of silenced speakers; empty: no guard.
std::shared_ptr<SoundBackend> make_pulse_backend(const std::string& server = {},
                                                 const std::string& guard_program = {});

// The first argument of the guard of silenced speakers: it waits for its standard input to close
// (the program that started it ended, however) and then gives the speakers their sound back.
inline constexpr std::string_view kSpeakerGuardArgument = "--guarda-do-som";
// Runs the guard when `args` (the program's arguments) ask for it; its exit status, else none.
std::optional<int> speaker_guard_main(const std::vector<std::string>& args);

// One captured block: interleaved stereo f32 at the capture's rate, and the capture time of its
// first sample on the audio clock (monotonic_us).
struct CaptureBlock {
  std::vector<float> samples;
  uint64_t capture_time_us = 0;
};

// Offers a block to the sender's bounded queue without waiting; false when it is full or gone
// (the block is then dropped).
using CaptureSink = std::function<bool(CaptureBlock&&)>;

struct PlayoutOutput {
  std::unique_ptr<SoundStream> stream;
  std::string name;
  std::shared_ptr<std::atomic<bool>> output_failed;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

struct LoopbackCapture {
  std::unique_ptr<SoundStream> silenced;  // the speakers' silence, given back after the streams
  std::unique_ptr<SoundStream> silent;
  std::unique_ptr<SoundStream> capture;
  uint32_t sample_rate = 0;
  std::optional<Error> not_silenced;  // why the speakers could not be silenced, when asked
};

// `TOVRA_AUDIO_OUTPUT` (given here as `wanted`, none when unset) picks the first output device
// whose lower-cased name contains it lower-cased; unset picks the system's default.
Result<std::string> choose_output_device(SoundBackend& backend,
                                         const std::optional<std::string>& wanted);
// Reads TOVRA_AUDIO_OUTPUT and chooses.
Result<std::string> choose_output_device(SoundBackend& backend);

Error audio_output_error(const std::string& name, const Error& error);
Error audio_capture_error(const std::string& name, const Error& error);

// Opens the output stream that drains `playout`; refuses a rate outside the usable range.
Result<PlayoutOutput> open_playout_output(SoundBackend& backend,
                                          std::shared_ptr<SharedPlayout> playout,
                                          std::shared_ptr<SharedPlayoutReport> report);
// Opens the silent output and the loopback capture of the chosen output device; with
// `silence_speakers`, the device's own speakers are silenced while the capture runs (or, when that
// cannot be done, the capture runs as usual and `not_silenced` says why).
Result<LoopbackCapture> open_loopback_capture(SoundBackend& backend, CaptureSink sink,
                                              bool silence_speakers = false);

// The capture's buffer: a fifth of a second of frames.
inline uint32_t capture_buffer_frames(uint32_t rate) { return rate / 5; }

// What the capture callback makes of one block of `channels`-channel samples: interleaved
// stereo (the first channel twice for mono; further channels dropped; a partial frame ignored).
std::vector<float> fold_to_stereo(std::span<const float> block, uint16_t channels);
// Capture time on the audio clock: now − (callback instant − capture instant), never negative.
uint64_t capture_time_us(const StreamInstants& instants, uint64_t now_us);
// Output delay: how far the buffer's playback instant (never moving backwards, kept in
// `last_playback_ns`) lies after the callback instant, in whole microseconds, 0 when before.
uint64_t output_delay_us(const StreamInstants& instants, uint64_t& last_playback_ns);
// An f32 sample as a 16-bit one: limited to −1 … 1, times 32767, truncated toward zero.
int16_t to_i16(float sample);

}  // namespace tovra
