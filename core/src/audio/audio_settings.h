// The listening preferences of this computer (audio.json in the configuration folder) and the
// process-wide output volume that the playout applies. Plain values and file operations; any
// thread may load or save, and the output volume is one atomic value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

struct AudioSettings {
  bool listen = false;       // this computer plays the sound of its connected paired computers
  bool mute_source = false;  // asks each computer listened to to keep its own speakers silent
  float volume = 1.0f;       // playback volume, 0 to 1 (not clamped when read)
  uint64_t since = 0;        // Unix milliseconds when listening was last switched on; 0: never

  bool operator==(const AudioSettings&) const = default;
};

// The configuration folder joined with "audio.json".
std::filesystem::path audio_settings_path();

// audio.json, or the defaults when it is missing, unreadable or does not decode. Never logs,
// never creates or changes anything.
AudioSettings load_audio_settings();

// The file's reader: one JSON object whose members may stand in any order and may be absent;
// unknown members are skipped, a repeated member is an error, and so is a member of the wrong
// type or anything but white space after the object.
[[nodiscard]] Result<AudioSettings> deserialize_audio_settings(std::string_view text);

// The file's exact text: the four members pretty-printed in the order listen, mute_source,
// volume, since, with no line break after the closing brace. The volume is the shortest decimal
// that reads back to the same 32-bit float (1.0 for the default).
std::string serialize_audio_settings(const AudioSettings& settings);

// Writes the whole record to audio.json through a temporary sibling ("audio.json.tmp…") and a
// rename, under the state files' lock, creating the folder first. A volume that is not finite is
// refused and nothing is written: the file could not be read back, and every setting would
// fall back to its default.
[[nodiscard]] Status save_audio_settings(const AudioSettings& settings);

// The output volume in thousandths (per mille), 1000 at start.
//
// set_output_volume clamps to 0..1 (NaN counts as 0), scales by 1000 and rounds half away from
// zero: 0.25 gives 250, 2.5 gives 1000, -1 gives 0.
void set_output_volume(float volume);
uint32_t output_volume_per_mille();

}  // namespace tovra
