/*
 * Picks an output device and opens the streams that play shared sound on it or record what it
 * plays. Both open functions resolve the device, read its configuration and check its rate before
 * they open a stream. For playback, the callback works out the output delay, has playout_fill
 * write the samples and converts them if the device takes 16-bit ones. For capture, it folds each
 * block to stereo, stamps it with its capture time and gives it to the sink. The returned
 * structures hold the streams.
 */
#include "audio/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "audio/audio_clock.h"
#include "audio/device_rate.h"
#include "state/log.h"

namespace tovra {

namespace {

// Changes ASCII letters only; the bytes of accented UTF-8 letters pass through, so É and é stay
// different.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

// A wanted name matches as a part of the device name, and the first match in the backend's order
// wins: "usb" finds "USB Audio". A failed device listing gives the same error as no match.
Result<std::string> choose_output_device(SoundBackend& backend,
                                         const std::optional<std::string>& wanted) {
  if (!wanted) {
    auto device = backend.default_output();
    if (!device || !*device) return fail("nenhuma saída de som neste computador");
    return **device;
  }
  const std::string needle = lower(*wanted);
  auto devices = backend.output_devices();
  if (devices) {
    for (const auto& name : *devices) {
      if (lower(name).find(needle) != std::string::npos) return name;
    }
  }
  return fail(
      fmt::format("nenhuma saída de som com \"{}\" no nome (veja `tovra audio devices`)", needle));
}

Result<std::string> choose_output_device(SoundBackend& backend) {
  const char* value = std::getenv("TOVRA_AUDIO_OUTPUT");
  return choose_output_device(backend, value ? std::optional<std::string>(value) : std::nullopt);
}

Error audio_output_error(const std::string& name, const Error& error) {
  return error.context(fmt::format("saída {}", name));
}

Error audio_capture_error(const std::string& name, const Error& error) {
  return error.context(fmt::format("captura do som de {}", name));
}

// Keeps the first two channels of each frame and doubles a mono one: with three channels, a b c d
// e f becomes a b d e. Zero channels count as one to avoid dividing by zero, and an incomplete
// last frame is dropped.
std::vector<float> fold_to_stereo(std::span<const float> block, uint16_t channels) {
  const size_t count = channels == 0 ? 1 : channels;
  const size_t frames = block.size() / count;
  std::vector<float> out;
  out.reserve(frames * 2);
  for (size_t frame = 0; frame < frames; ++frame) {
    const float* first = block.data() + frame * count;
    out.push_back(first[0]);
    out.push_back(count >= 2 ? first[1] : first[0]);
  }
  return out;
}

// Subtracts the block's age, measured between the stream's own instants, from the audio clock. A
// callback at 5,000,000 ns for sound recorded at 2,000,000 ns gives an age of 3000 us, so now_us
// 10000 becomes 7000. Reversed instants count as no age, and the result stops at 0 instead of
// wrapping.
uint64_t capture_time_us(const StreamInstants& instants, uint64_t now_us) {
  const uint64_t delay = instants.callback_ns > instants.device_ns
                             ? (instants.callback_ns - instants.device_ns) / 1000
                             : 0;
  return now_us > delay ? now_us - delay : 0;
}

// The latest playback instant is kept between calls, so one that steps back does not lower it:
// after 9,000,000 ns, a callback at 5,000,000 ns with a device instant of 0 still gives 4000 us.
uint64_t output_delay_us(const StreamInstants& instants, uint64_t& last_playback_ns) {
  last_playback_ns = std::max(last_playback_ns, instants.device_ns);
  if (last_playback_ns <= instants.callback_ns) return 0;
  return (last_playback_ns - instants.callback_ns) / 1000;
}

// NaN is replaced first because clamp would let it through to an undefined conversion. The cast
// drops the fraction, so 0.5 gives 16383, and -1 gives -32767.
int16_t to_i16(float sample) {
  const float limited = std::clamp(std::isnan(sample) ? 0.0f : sample, -1.0f, 1.0f);
  return static_cast<int16_t>(limited * 32767.0f);
}

Result<PlayoutOutput> open_playout_output(SoundBackend& backend,
                                          std::shared_ptr<SharedPlayout> playout,
                                          std::shared_ptr<SharedPlayoutReport> report) {
  auto device = choose_output_device(backend);
  if (!device) return std::unexpected(device.error());
  const std::string name = *device;
  auto config = backend.output_config(name);
  if (!config) return std::unexpected(audio_output_error(name, config.error()));
  if (auto usable = check_device_rate(config->sample_rate); !usable) {
    return std::unexpected(audio_output_error(name, usable.error()));
  }
  PlayoutOutput output;
  output.name = name;
  output.output_failed = std::make_shared<std::atomic<bool>>(false);
  output.channels = config->channels;
  output.sample_rate = config->sample_rate;
  const uint16_t channels = config->channels;
  const uint32_t rate = config->sample_rate;
  // Shares ownership of the flag, so the callback does not depend on where the output structure is
  // moved.
  StreamError on_error = [failed = output.output_failed](const std::string& error) {
    status_line(fmt::format("som: a saída falhou ({})", error));
    failed->store(true);
  };
  Result<std::unique_ptr<SoundStream>> stream = fail("");
  switch (config->format) {
    case SampleFormat::f32:
      stream = backend.open_output_f32(
          name, channels, rate,
          [playout, report, channels, rate, last = uint64_t{0}](
              std::span<float> buffer, const StreamInstants& instants) mutable {
            const uint64_t delay = output_delay_us(instants, last);
            playout_fill(*playout, *report, buffer, channels, rate, delay, monotonic_us());
          },
          on_error);
      break;
    case SampleFormat::i16:
      stream = backend.open_output_i16(
          name, channels, rate,
          [playout, report, channels, rate, last = uint64_t{0}, scratch = std::vector<float>()](
              std::span<int16_t> buffer, const StreamInstants& instants) mutable {
            const uint64_t delay = output_delay_us(instants, last);
            // The vector lives in the callback, so its storage is reused from one buffer to the
            // next.
            scratch.assign(buffer.size(), 0.0f);
            playout_fill(*playout, *report, scratch, channels, rate, delay, monotonic_us());
            std::transform(scratch.begin(), scratch.end(), buffer.begin(), to_i16);
          },
          on_error);
      break;
    case SampleFormat::other:
      return fail(
          fmt::format("saída {} usa um formato não suportado ({})", name, config->format_name));
  }
  if (!stream) return std::unexpected(audio_output_error(name, stream.error()));
  output.stream = std::move(*stream);
  return output;
}

Result<LoopbackCapture> open_loopback_capture(SoundBackend& backend, CaptureSink sink,
                                              bool silence_speakers) {
  auto device = choose_output_device(backend);
  if (!device) return std::unexpected(device.error());
  const std::string name = *device;
  auto config = backend.output_config(name);
  if (!config) return std::unexpected(audio_output_error(name, config.error()));
  if (config->format != SampleFormat::f32) {
    return fail(fmt::format("a saída {} não usa amostras em ponto flutuante", name));
  }
  if (auto usable = check_device_rate(config->sample_rate); !usable) {
    return std::unexpected(audio_output_error(name, usable.error()));
  }
  LoopbackCapture capture;
  capture.sample_rate = config->sample_rate;
  // Silenced speakers: their streams play into another device, which the capture records.
  std::string recorded = name;
  // Failing to silence does not stop the capture: it records the chosen device, and the reason is
  // returned in not_silenced.
  if (silence_speakers) {
    if (auto silencing = backend.silence_output(name)) {
      capture.silenced = std::move(silencing->held);
      recorded = silencing->device;
    } else {
      capture.not_silenced = silencing.error();
    }
  }
  // On Windows a loopback delivers no blocks while nothing plays, so a stream of zeros runs on the
  // recorded device for as long as the capture is held.
  auto silent = backend.open_output_f32(
      recorded, config->channels, config->sample_rate,
      [](std::span<float> buffer, const StreamInstants&) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
      },
      [](const std::string&) {});
  if (!silent) return std::unexpected(audio_output_error(name, silent.error()));
  capture.silent = std::move(*silent);
  const uint16_t channels = config->channels == 0 ? 1 : config->channels;
  auto logged = std::make_shared<std::atomic<bool>>(false);
  auto stream = backend.open_loopback(
      recorded, config->channels, config->sample_rate, capture_buffer_frames(config->sample_rate),
      [sink = std::move(sink), channels](std::span<const float> block,
                                         const StreamInstants& instants) {
        CaptureBlock captured;
        captured.samples = fold_to_stereo(block, channels);
        captured.capture_time_us = capture_time_us(instants, monotonic_us());
        (void)sink(std::move(captured));
      },
      [logged](const std::string& error) {
        // exchange returns the earlier value, so only the first error of a capture is logged.
        if (logged->exchange(true)) return;
        status_line(fmt::format("som: engasgo na captura ({}); segue capturando", error));
      });
  if (!stream) return std::unexpected(audio_capture_error(name, stream.error()));
  capture.capture = std::move(*stream);
  return capture;
}

}  // namespace tovra
