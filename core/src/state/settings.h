// The user's settings of this computer and their file settings.json. The daemon loads them once and
// keeps its copy; every change is saved whole through a temporary sibling and a rename under the
// file's lock. Plain records plus two file operations; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/json_record.h"
#include "wire/wire_types.h"

namespace tovra {

// Where one paired computer's screen set sits against this computer's screens.
struct Placement {
  Edge edge = Edge::left;
  double offset = 0.5;      // along the edge: 0 start, 1 end, 0.5 centred
  std::optional<double> x;  // a free position counts only when both x and y are present
  std::optional<double> y;
  uint64_t at = 0;  // Unix milliseconds of the last change; 0 not recorded

  static constexpr std::string_view type_name = "Placement";
  static constexpr auto fields() {
    return std::tuple{field("edge", &Placement::edge),
                      field("offset", &Placement::offset, Absent::defaulted),
                      field("x", &Placement::x, Absent::defaulted, Omit::when_none),
                      field("y", &Placement::y, Absent::defaulted, Omit::when_none),
                      field("at", &Placement::at, Absent::defaulted)};
  }
  bool operator==(const Placement&) const = default;
};

// The two listening preferences of audio sharing as they were before Deroz Uzer changed them.
// Its JSON form is the array [listen, mute_source].
struct SuperHostAudio {
  bool listen = false;
  bool mute_source = false;
  bool operator==(const SuperHostAudio&) const = default;
};

struct Settings {
  bool input = true;
  bool clipboard = true;
  bool paused = false;  // input and clipboard both suspended while true
  PassMode mode = PassMode::push;
  bool corners = true;
  std::map<std::string, Placement> placement;  // by peer id, in byte order
  std::optional<std::string> language;         // none: follow the system's language
  bool welcomed = false;
  std::map<std::string, PhoneScreen> phone_screens;  // by phone id, in byte order
  bool translate_shortcuts = true;
  bool super_host = false;
  std::optional<SuperHostAudio> super_host_audio;  // present only while Deroz Uzer holds them

  static constexpr std::string_view type_name = "Settings";
  static constexpr auto fields() {
    return std::tuple{
        field("input", &Settings::input, Absent::defaulted),
        field("clipboard", &Settings::clipboard, Absent::defaulted),
        field("paused", &Settings::paused, Absent::defaulted),
        field("mode", &Settings::mode, Absent::defaulted),
        field("corners", &Settings::corners, Absent::defaulted),
        field("placement", &Settings::placement, Absent::defaulted),
        field("language", &Settings::language, Absent::defaulted),
        field("welcomed", &Settings::welcomed, Absent::defaulted),
        field("phone_screens", &Settings::phone_screens, Absent::defaulted),
        field("translate_shortcuts", &Settings::translate_shortcuts, Absent::defaulted),
        field("super_host", &Settings::super_host, Absent::defaulted),
        field("super_host_audio", &Settings::super_host_audio, Absent::defaulted, Omit::when_none)};
  }
  bool operator==(const Settings&) const = default;
};

// The placement as it is stored: an offset that is not a number becomes 0.5 and an infinite one
// the end it points to (0 or 1); a free position with an x or y that is not finite is dropped
// whole, and the edge and offset place the set. settings_json writes every placement in this
// form, so the file never holds null for a number.
Placement finite_placement(Placement placement);

// settings.json in the configuration folder, or the defaults whenever it cannot be used. Never
// fails, never creates or changes the file.
Settings load_settings();

// The same, except that a system failure while reading (too many open files, an I/O error) is an
// error: the file may be whole, and defaults saved in its place would lose it.
[[nodiscard]] Result<Settings> read_settings();

// Writes the whole record to settings.json through "settings.json.novo…" and a rename, creating
// the folder first, under the lock shared with other processes. A settings.json that exists but
// cannot be used is kept as settings.json.danificado (and a log line says so) once the new file is
// in place, so a damaged file is never silently lost. A failure to read the old file fails the
// save and changes nothing.
[[nodiscard]] Status save_settings(const Settings& settings);

// The file's exact text, and its strict reader: one JSON object, errors ending in
// " at line L column C".
std::string settings_json(const Settings& settings);
[[nodiscard]] Result<Settings> parse_settings(std::string_view text);

}  // namespace tovra

namespace tovra::json {

template <>
struct Codec<SuperHostAudio> {
  static ReadResult read(const Context& context, const Node& node, SuperHostAudio& out);
  static Status write(std::string& out, const SuperHostAudio& value);
  static void debug(std::string& out, const SuperHostAudio& value);
};

}  // namespace tovra::json
