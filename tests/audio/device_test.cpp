#include "audio/device.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/audio_clock.h"
#include "audio/device_rate.h"
#include "fakes/fake_frame_decoder.h"
#include "fakes/fake_sound_backend.h"
#include "support/pulse_server.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSoundBackend;

DeviceConfig config(SampleFormat format, uint16_t channels, uint32_t rate) {
  return DeviceConfig{format, format == SampleFormat::other ? "u8" : "", channels, rate};
}

FakeSoundBackend two_devices() {
  FakeSoundBackend backend;
  backend.devices = {{"Alto-falantes HDMI", config(SampleFormat::f32, 2, 48000)},
                     {"Fones USB", config(SampleFormat::i16, 2, 44100)}};
  backend.default_device = "Fones USB";
  return backend;
}

TEST(SoundDeviceChoice, VariablePicksByLowerCasedNameAndNeverFallsBack) {
  struct Case {
    std::optional<std::string> wanted;
    bool has_default;
    std::string expected;  // device, or the error text
  };
  const Case cases[] = {
      {std::nullopt, true, "Fones USB"},
      {std::nullopt, false, "nenhuma saída de som neste computador"},
      {"HDMI", true, "Alto-falantes HDMI"},
      {"usb", true, "Fones USB"},
      {"", true, "Alto-falantes HDMI"},
      {"BLUETOOTH", true,
       "nenhuma saída de som com \"bluetooth\" no nome (veja `tovra audio devices`)"},
  };
  for (const auto& c : cases) {
    FakeSoundBackend backend = two_devices();
    if (!c.has_default) backend.default_device.reset();
    auto chosen = choose_output_device(backend, c.wanted);
    EXPECT_EQ(chosen ? *chosen : chosen.error().chain(), c.expected) << c.wanted.value_or("unset");
  }
}

TEST(SoundDeviceSamples, CaptureFoldsToStereoAndOutputLimitsI16) {
  const std::vector<float> mono = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(fold_to_stereo(mono, 1), (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
  const std::vector<float> six = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};  // partial 3rd frame
  EXPECT_EQ(fold_to_stereo(six, 6), (std::vector<float>{1, 2, 7, 8}));
  EXPECT_EQ(fold_to_stereo(mono, 0), fold_to_stereo(mono, 1));

  EXPECT_EQ(to_i16(1.5f), 32767);
  EXPECT_EQ(to_i16(1.0f), 32767);
  EXPECT_EQ(to_i16(-1.0f), -32767);
  EXPECT_EQ(to_i16(-0.5f), -16383);
  EXPECT_EQ(to_i16(NAN), 0);
}

TEST(SoundDeviceSamples, DelaysNeverNegativeAndPlaybackNeverMovesBack) {
  // A capture instant after the callback instant counts as no delay.
  EXPECT_EQ(capture_time_us({1'000'000, 3'000'000}, 500), 500u);
  EXPECT_EQ(capture_time_us({5'000'000, 1'000'000}, 10'000), 6'000u);
  EXPECT_EQ(capture_time_us({5'000'000, 1'000'000}, 3), 0u);

  uint64_t last = 0;
  EXPECT_EQ(output_delay_us({1'000'000, 9'000'000}, last), 8'000u);
  // A buffer reported to play earlier than one already seen keeps the later instant.
  EXPECT_EQ(output_delay_us({2'000'000, 4'000'000}, last), 7'000u);
  EXPECT_EQ(output_delay_us({20'000'000, 4'000'000}, last), 0u);
}

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CaptureBlock> blocks;
  size_t capacity = 1000;
  CaptureSink sink() {
    return [this](CaptureBlock&& block) {
      std::lock_guard lock(mutex);
      if (blocks.size() >= capacity) return false;
      blocks.push_back(std::move(block));
      changed.notify_all();
      return true;
    };
  }
};

TEST(SoundDeviceLoopback, CapturesTheChosenOutputWithASilentStreamBeside) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  FakeSoundBackend backend;
  backend.devices = {{"Caixa", config(SampleFormat::f32, 1, 44100)}};
  backend.default_device = "Caixa";
  Collected collected;
  collected.capacity = 1;
  auto capture = open_loopback_capture(backend, collected.sink());
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_EQ(capture->sample_rate, 44100u);

  auto* silent = backend.find("f32");
  auto* loop = backend.find("loopback");
  ASSERT_TRUE(silent && loop);
  EXPECT_EQ(loop->buffer_frames, 8820u);
  EXPECT_EQ(loop->device, "Caixa");
  std::vector<float> buffer(8, 0.7f);
  silent->f32(buffer, {});
  EXPECT_EQ(buffer, std::vector<float>(8, 0.0f));

  const std::vector<float> block = {0.25f, -0.5f};
  // The audio clock starts at its first use; let it pass the 1-ms capture delay used below.
  while (monotonic_us() < 2000) std::this_thread::sleep_for(1ms);
  const uint64_t before = monotonic_us();
  loop->capture(block, {2'000'000, 1'000'000});  // captured 1 ms before the callback
  loop->capture(block, {2'000'000, 1'000'000});  // the full queue drops this one
  ASSERT_EQ(collected.blocks.size(), 1u);
  EXPECT_EQ(collected.blocks[0].samples, (std::vector<float>{0.25f, 0.25f, -0.5f, -0.5f}));
  EXPECT_LE(collected.blocks[0].capture_time_us + 1000, monotonic_us());
  EXPECT_GE(collected.blocks[0].capture_time_us + 1000, before);
}

TEST(SoundDeviceLoopback, FailuresNameTheDevice) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  struct Case {
    SampleFormat format;
    std::string failing_kind;
    std::string expected;
  };
  const Case cases[] = {
      {SampleFormat::i16, "", "a saída Caixa não usa amostras em ponto flutuante"},
      {SampleFormat::f32, "f32", "saída Caixa: ocupada"},
      {SampleFormat::f32, "loopback", "captura do som de Caixa: ocupada"},
  };
  for (const auto& c : cases) {
    FakeSoundBackend backend;
    backend.devices = {{"Caixa", config(c.format, 2, 48000)}};
    backend.default_device = "Caixa";
    if (!c.failing_kind.empty()) backend.open_failures[c.failing_kind] = "ocupada";
    Collected collected;
    auto capture = open_loopback_capture(backend, collected.sink());
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().chain(), c.expected);
  }
}

struct PlayoutRig {
  std::shared_ptr<fakes::FakeFrameDecoder::Log> log =
      std::make_shared<fakes::FakeFrameDecoder::Log>();
  std::shared_ptr<SharedPlayout> playout =
      std::make_shared<SharedPlayout>(std::make_unique<fakes::FakeFrameDecoder>(log));
  std::shared_ptr<SharedPlayoutReport> report = std::make_shared<SharedPlayoutReport>();
};

TEST(SoundDeviceOutput, FormatPicksTheStreamAndFailuresRaiseTheFlag) {
  test::ScopedEnv wanted("TOVRA_AUDIO_OUTPUT", "fones");
  FakeSoundBackend backend = two_devices();
  PlayoutRig rig;
  auto output = open_playout_output(backend, rig.playout, rig.report);
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_EQ(output->name, "Fones USB");
  EXPECT_EQ(output->sample_rate, 44100u);
  auto* stream = backend.find("i16");
  ASSERT_TRUE(stream);
  // Before any packet the playout gives silence, converted into the device's buffer.
  std::vector<int16_t> buffer(16, 123);
  stream->i16(buffer, {1'000'000, 6'000'000});
  EXPECT_EQ(buffer, std::vector<int16_t>(16, 0));
  EXPECT_EQ(rig.report->with_lock([](PlayoutReport& r) { return r.output_delay_us; }), 5000u);

  EXPECT_FALSE(output->output_failed->load());
  stream->error("dispositivo removido");
  EXPECT_TRUE(output->output_failed->load());
}

TEST(SoundDeviceOutput, RefusesUnsupportedFormatsAndRates) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  struct Case {
    DeviceConfig device;
    std::string expected;
  };
  const Case cases[] = {
      {config(SampleFormat::other, 2, 48000), "saída Caixa usa um formato não suportado (u8)"},
      {config(SampleFormat::f32, 2, 0),
       "saída Caixa: taxa de amostragem de 0 Hz fora do intervalo aceito (8000 a 384000 Hz)"},
  };
  for (const auto& c : cases) {
    FakeSoundBackend backend;
    backend.devices = {{"Caixa", c.device}};
    backend.default_device = "Caixa";
    PlayoutRig rig;
    auto output = open_playout_output(backend, rig.playout, rig.report);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().chain(), c.expected);
    EXPECT_TRUE(backend.opened.empty());
  }
}

// Against a real sound server: a tone played into the null sink comes back through the loopback
// capture of that same sink.
TEST(SoundDevicePulse, ToneIntoTheSinkIsCapturedFromItsMonitor) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no PulseAudio server";
  auto backend = make_pulse_backend();
  auto device = choose_output_device(*backend);
  ASSERT_TRUE(device) << device.error().chain();
  EXPECT_NE(device->find("(out)"), std::string::npos) << *device;
  {
    test::ScopedEnv wanted("TOVRA_AUDIO_OUTPUT", "OUT)");
    auto by_name = choose_output_device(*backend);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(*by_name, *device);
  }

  Collected collected;
  auto capture = open_loopback_capture(*backend, collected.sink());
  ASSERT_TRUE(capture) << capture.error().chain();
  auto config = backend->output_config(*device);
  ASSERT_TRUE(config);
  ASSERT_TRUE(device_rate_usable(capture->sample_rate));

  std::atomic<uint64_t> written{0};
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  auto tone = backend->open_output_f32(
      *device, channels, rate,
      [&written, rate, channels](std::span<float> buffer, const StreamInstants&) {
        uint64_t frame = written.load();
        for (size_t i = 0; i + channels <= buffer.size(); i += channels, ++frame) {
          const float value = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f *
                                              static_cast<float>(frame) / rate);
          for (size_t c = 0; c < channels; ++c) buffer[i + c] = value;
        }
        written.store(frame);
      },
      [](const std::string&) {});
  ASSERT_TRUE(tone) << tone.error().chain();

  // An idle null sink may render ahead for up to two seconds before new sound shows.
  std::unique_lock lock(collected.mutex);
  const bool heard = collected.changed.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& block : collected.blocks) {
      for (float sample : block.samples) {
        if (std::abs(sample) > 0.25f) return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(heard);
  for (const auto& block : collected.blocks) {
    EXPECT_EQ(block.samples.size() % 2, 0u);
    EXPECT_LE(block.capture_time_us, monotonic_us());
  }
  lock.unlock();
  tone->reset();
  capture->capture.reset();
  capture->silent.reset();
}

// The loudest sample of the blocks a capture delivered lately (the last tenth of a second).
struct Loudness {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<float> peaks;
  CaptureSink sink() {
    return [this](CaptureBlock&& block) {
      float peak = 0;
      for (float sample : block.samples) peak = std::max(peak, std::abs(sample));
      std::lock_guard lock(mutex);
      peaks.push_back(peak);
      if (peaks.size() > 10) peaks.pop_front();
      changed.notify_all();
      return true;
    };
  }
  // Waits (up to 10 s: an idle null sink renders ahead) until the recent blocks are all loud or
  // all silent.
  bool becomes(bool loud) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      if (peaks.size() < 10) return false;
      return std::all_of(peaks.begin(), peaks.end(),
                         [&](float peak) { return loud ? peak > 0.25f : peak < 0.001f; });
    });
  }
};

// Against a real sound server: silencing the speakers moves what plays there (and what starts
// there later) to a device that only the captures hear; giving them back restores both.
TEST(SoundDevicePulse, SilencedSpeakersFallQuietWhileTheCaptureStillHearsThem) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no PulseAudio server";
  auto backend = make_pulse_backend();
  auto device = choose_output_device(*backend);
  ASSERT_TRUE(device) << device.error().chain();
  auto config = backend->output_config(*device);
  ASSERT_TRUE(config);
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  auto play_tone = [&] {
    return backend->open_output_f32(
        *device, channels, rate,
        [rate, channels, frame = uint64_t{0}](std::span<float> buffer,
                                              const StreamInstants&) mutable {
          for (size_t i = 0; i + channels <= buffer.size(); i += channels, ++frame) {
            const float value = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f *
                                                static_cast<float>(frame % rate) / rate);
            for (size_t c = 0; c < channels; ++c) buffer[i + c] = value;
          }
        },
        [](const std::string&) {});
  };
  // What the speakers play, heard as any other program on the computer would record it.
  Loudness speakers;
  auto speakers_heard = open_loopback_capture(*backend, speakers.sink());
  ASSERT_TRUE(speakers_heard) << speakers_heard.error().chain();
  auto tone = play_tone();
  ASSERT_TRUE(tone) << tone.error().chain();
  ASSERT_TRUE(speakers.becomes(true));

  Loudness sent;
  auto capture = open_loopback_capture(*backend, sent.sink(), true);
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE(capture->silenced);
  EXPECT_FALSE(capture->not_silenced);
  EXPECT_TRUE(sent.becomes(true));
  EXPECT_TRUE(speakers.becomes(false));
  // A stream that starts on the speakers now is silenced too.
  tone->reset();
  EXPECT_TRUE(sent.becomes(false));
  auto later = play_tone();
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_TRUE(sent.becomes(true));
  EXPECT_TRUE(speakers.becomes(false));

  // A second session sending the same speakers shares their silence and hears the same sound;
  // the speakers play again only when both have ended.
  Loudness sent_too;
  auto second = open_loopback_capture(*backend, sent_too.sink(), true);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_TRUE(sent_too.becomes(true));
  auto devices = backend->output_devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 2u);
  capture->capture.reset();
  capture->silent.reset();
  capture->silenced.reset();
  EXPECT_TRUE(sent_too.becomes(true));
  EXPECT_TRUE(speakers.becomes(false));
  second->capture.reset();
  second->silent.reset();
  second->silenced.reset();
  EXPECT_TRUE(speakers.becomes(true));
  devices = backend->output_devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
  later->reset();
  speakers_heard->capture.reset();
  speakers_heard->silent.reset();
}

// This process's start time, the 22nd field of its stat (counted after the command's name).
std::string own_start_time() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  std::getline(file, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return field;
}

// A pid that no process has: a child's, once it has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Against a real sound server, at start: a silencing sink is given back only when it carries the
// marks of a process that no longer runs; a sink of that name that another client made stays, and
// so does one of a program that runs. A pid alone does not name a process, which may have been
// started on a dead one's pid.
TEST(SoundDevicePulse, LeftoverSilencingIsGivenBackOnlyWhenItsMakerIsGone) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no PulseAudio server";
  if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pactl";
  struct Case {
    std::string name;
    std::string properties;  // empty: none
    bool stays;
  };
  const std::string own = std::to_string(::getpid());
  const std::vector<Case> cases{
      {"another client's", "", true},
      {"a running program's", "tovra.pid=" + own + " tovra.inicio=" + own_start_time(), true},
      {"on a pid taken since", "tovra.pid=" + own + " tovra.inicio=1", false},
      {"of a process that ended", "tovra.pid=" + std::to_string(ended_pid()) + " tovra.inicio=1",
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string command =
        fmt::format("pactl load-module module-null-sink sink_name=tovra_silencio_{}", i);
    if (!cases[i].properties.empty()) {
      command +=
          fmt::format(" \"sink_properties='tovra.alto_falantes=out {}'\"", cases[i].properties);
    }
    command += " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  auto backend = make_pulse_backend();
  backend->give_back_leftovers();
  auto devices = backend->output_devices();
  ASSERT_TRUE(devices) << devices.error().chain();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = fmt::format("(tovra_silencio_{})", i);
    const bool listed = std::any_of(devices->begin(), devices->end(),
                                    [&](const std::string& d) { return d.ends_with(name); });
    EXPECT_EQ(listed, cases[i].stays);
  }
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(),
                          [](const std::string& d) { return d.ends_with("(out)"); }));
}

// A sound system that cannot silence its speakers: the capture runs as usual and says why.
TEST(SoundDeviceLoopback, SpeakersThatCannotBeSilencedAreCapturedAsTheyAre) {
  test::ScopedEnv unset("TOVRA_AUDIO_OUTPUT", std::nullopt);
  FakeSoundBackend backend;
  backend.devices = {{"Caixa", config(SampleFormat::f32, 2, 48000)}};
  backend.default_device = "Caixa";
  Collected collected;
  auto capture = open_loopback_capture(backend, collected.sink(), true);
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_FALSE(capture->silenced);
  ASSERT_TRUE(capture->not_silenced);
  EXPECT_EQ(capture->not_silenced->chain(), "este sistema de som não deixa calar os alto-falantes");
}

}  // namespace
}  // namespace tovra
