#include "audio/audio_settings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kit/json_record.h"
#include "kit/json_write.h"
#include "state/config_dir.h"
#include "state/state_file.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "audio.json";
// audio.json with its extension replaced by "json.tmp", plus the writer's unique tail.
constexpr std::string_view kTempSuffix = ".tmp";

// The file as the reader takes it: the volume comes as any JSON number and becomes a 32-bit float
// afterwards.
struct AudioSettingsFile {
  bool listen = false;
  bool mute_source = false;
  double volume = 1.0;
  uint64_t since = 0;

  static constexpr std::string_view type_name = "AudioSettings";
  static constexpr auto fields() {
    using json::Absent;
    return std::tuple{
        json::field("listen", &AudioSettingsFile::listen, Absent::defaulted),
        json::field("mute_source", &AudioSettingsFile::mute_source, Absent::defaulted),
        json::field("volume", &AudioSettingsFile::volume, Absent::defaulted),
        json::field("since", &AudioSettingsFile::since, Absent::defaulted)};
  }
};

// A double beyond the float range becomes an infinity of its sign rather than an undefined
// conversion.
float to_f32(double value) {
  constexpr double top = std::numeric_limits<float>::max();
  if (value > top) return std::numeric_limits<float>::infinity();
  if (value < -top) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// The shortest decimal that reads back to the same float, laid out as every other number of the
// state files. A decimal of at most nine significant digits goes through a double unchanged, so
// the double writer prints exactly the float's shortest digits.
void write_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[48];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  double widened = 0;
  std::from_chars(buffer, end, widened);
  json::write_f64(out, widened);
}

std::atomic<uint32_t> g_output_volume{1000};

}  // namespace

fs::path audio_settings_path() { return config_dir() / kFileName; }

Result<AudioSettings> deserialize_audio_settings(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node) return std::unexpected(node.error().to_error());
  json::Context context{.positions = true};
  if (node->kind != json::Kind::object) {
    return std::unexpected(json::invalid_type(context, *node, "struct AudioSettings").to_error());
  }
  AudioSettingsFile file;
  if (auto read = json::read_value(context, *node, file); !read) {
    return std::unexpected(read.error().to_error());
  }
  return AudioSettings{.listen = file.listen,
                       .mute_source = file.mute_source,
                       .volume = to_f32(file.volume),
                       .since = file.since};
}

AudioSettings load_audio_settings() {
  auto found = read_state_file(audio_settings_path());
  if (!found || !found->text) return AudioSettings{};
  return deserialize_audio_settings(*found->text).value_or(AudioSettings{});
}

std::string serialize_audio_settings(const AudioSettings& s) {
  std::string out = "{\n";
  out += fmt::format("  \"listen\": {},\n", s.listen ? "true" : "false");
  out += fmt::format("  \"mute_source\": {},\n", s.mute_source ? "true" : "false");
  out += "  \"volume\": ";
  write_f32(out, s.volume);
  out += fmt::format(",\n  \"since\": {}\n}}", s.since);
  return out;
}

Status save_audio_settings(const AudioSettings& settings) {
  if (!std::isfinite(settings.volume)) {
    std::string shown;
    json::format_f64(shown, settings.volume);
    return fail(fmt::format("volume inválido ({}): precisa ser um número", shown));
  }
  fs::path folder = config_dir();
  fs::path path = folder / kFileName;
  if (auto created = create_config_folder(folder); !created) return created;
  auto lock = StateFileLock::acquire(path);
  if (!lock)
    return std::unexpected(lock.error().context(fmt::format("gravando {}", path.string())));
  auto written = lock->write(serialize_audio_settings(settings), {.temp_suffix = kTempSuffix});
  if (!written) {
    return std::unexpected(written.error().context(fmt::format("gravando {}", path.string())));
  }
  return {};
}

void set_output_volume(float volume) {
  float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  // std::round rounds half away from zero.
  g_output_volume.store(static_cast<uint32_t>(std::round(clamped * 1000.0f)),
                        std::memory_order_relaxed);
}

uint32_t output_volume_per_mille() { return g_output_volume.load(std::memory_order_relaxed); }

}  // namespace tovra
