// A sound backend for the device layer's tests: a list of devices with their configurations, and
// the streams opened on it, whose callbacks the test calls itself as the sound system would.
// Failures to open are chosen per kind. One test thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.h"

namespace tovra::fakes {

// The open_ methods all end in the private open(), which records the parameters and callbacks and
// hands back a bare SoundStream. That stream has no link to its record, so a test can go on
// calling the callbacks after the stream is destroyed, and the entry stays in the list.
class FakeSoundBackend final : public SoundBackend {
 public:
  struct Opened {
    std::string kind;  // "f32", "i16" or "loopback"
    std::string device;
    uint16_t channels = 0;
    uint32_t rate = 0;
    // Stays 0 for "f32" and "i16"; the loopback open alone passes a size.
    uint32_t buffer_frames = 0;
    // One of f32, i16 and capture is set, according to kind, and the other two stay empty. The
    // error callback is taken for all three kinds.
    OutputF32 f32;
    OutputI16 i16;
    CaptureData capture;
    StreamError error;
  };

  std::vector<std::pair<std::string, DeviceConfig>> devices;
  std::optional<std::string> default_device;
  std::map<std::string, std::string> open_failures;  // kind → error text
  std::vector<Opened> opened;

  Result<std::vector<std::string>> output_devices() override {
    std::vector<std::string> names;
    for (auto& [name, config] : devices) names.push_back(name);
    return names;
  }
  Result<std::optional<std::string>> default_output() override { return default_device; }
  // Gives the configuration of the first device with exactly this name; an unlisted name is an
  // error.
  Result<DeviceConfig> output_config(const std::string& device) override {
    for (auto& [name, config] : devices) {
      if (name == device) return config;
    }
    return fail("sem configuração");
  }
  Result<std::unique_ptr<SoundStream>> open_output_f32(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputF32 data,
                                                       StreamError error) override {
    return open({"f32", device, channels, rate, 0, std::move(data), {}, {}, std::move(error)});
  }
  Result<std::unique_ptr<SoundStream>> open_output_i16(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputI16 data,
                                                       StreamError error) override {
    return open({"i16", device, channels, rate, 0, {}, std::move(data), {}, std::move(error)});
  }
  Result<std::unique_ptr<SoundStream>> open_loopback(const std::string& device, uint16_t channels,
                                                     uint32_t rate, uint32_t buffer_frames,
                                                     CaptureData data, StreamError error) override {
    return open({"loopback",
                 device,
                 channels,
                 rate,
                 buffer_frames,
                 {},
                 {},
                 std::move(data),
                 std::move(error)});
  }

  // Gives the first stream opened of that kind, or null if there is none; a second one of the same
  // kind must be read from opened. The pointer goes into the vector, so a later open may leave it
  // dangling.
  Opened* find(const std::string& kind) {
    for (auto& stream : opened) {
      if (stream.kind == kind) return &stream;
    }
    return nullptr;
  }

 private:
  Result<std::unique_ptr<SoundStream>> open(Opened stream) {
    // Looked up before the record is added: an open that fails leaves no entry in opened.
    if (auto failure = open_failures.find(stream.kind); failure != open_failures.end()) {
      return fail(failure->second);
    }
    opened.push_back(std::move(stream));
    return std::make_unique<SoundStream>();
  }
};

}  // namespace tovra::fakes
