/*
 * Turns the settings record into the JSON text of its file and back, and loads and saves that
 * file. Saving writes the text by hand in a fixed member order, while parsing builds a node tree,
 * adjusts it and lets the record's field table fill a Settings. The two sides meet only in the
 * member names, so a field added to one must be added to the other. Reading takes no lock, since
 * the file is replaced by a rename; saving holds the lock from its check of the old file until the
 * new one is in place.
 */
#include "state/settings.h"

#include <cmath>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/state_file.h"

namespace tovra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "settings.json";

const char* flag(bool value) { return value ? "true" : "false"; }

// Writes `entries` as an object member value at nesting level 1 ("{}" when empty); each entry's
// members come from `write_entry`, already indented for level 3.
template <class T, class WriteEntry>
void append_map(std::string& out, const std::map<std::string, T>& entries, WriteEntry write_entry) {
  // Without this case an empty map would come out as a brace pair split over two lines.
  if (entries.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    // The comma goes ahead of every entry but the first, so none trails the last one, which JSON
    // forbids.
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::write_string(out, key);
    out += ": {\n";
    write_entry(value);
    out += "\n    }";
  }
  out += "\n  }";
}

// Files from before the writer kept numbers finite may hold an offset of null; reading that back as
// the default 0.5 keeps one odd number from making the whole file unusable.
void drop_null_offsets(json::Node& root) {
  for (auto& member : root.members) {
    if (member.name != "placement" || member.value.kind != json::Kind::object) continue;
    for (auto& entry : member.value.members) {
      // An erased member counts as absent, and `offset` is Absent::defaulted, so the record keeps
      // its initial 0.5. A null `x` or `y` is left for the typed read.
      std::erase_if(entry.value.members, [](const json::Member& field) {
        return field.name == "offset" && field.value.kind == json::Kind::null;
      });
    }
  }
}

}  // namespace

Placement finite_placement(Placement placement) {
  if (std::isnan(placement.offset)) {
    placement.offset = 0.5;
  } else if (std::isinf(placement.offset)) {
    // Plus infinity gives 1.0 and minus infinity 0.0; a finite offset, even 1.7, passes unchanged.
    placement.offset = placement.offset > 0 ? 1.0 : 0.0;
  }
  // An absent coordinate is not odd: x = 3 with no y stays as it is, while x = 3 with y NaN loses
  // both.
  auto odd = [](const std::optional<double>& value) { return value && !std::isfinite(*value); };
  if (odd(placement.x) || odd(placement.y)) {
    placement.x.reset();
    placement.y.reset();
  }
  return placement;
}

std::string settings_json(const Settings& s) {
  std::string out = "{\n";
  out += fmt::format("  \"input\": {},\n", flag(s.input));
  out += fmt::format("  \"clipboard\": {},\n", flag(s.clipboard));
  out += fmt::format("  \"paused\": {},\n", flag(s.paused));
  out += fmt::format("  \"mode\": \"{}\",\n", pass_mode_name(s.mode));
  out += fmt::format("  \"corners\": {},\n", flag(s.corners));
  out += "  \"placement\": ";
  append_map(out, s.placement, [&](const Placement& given) {
    // Works on a copy, so the caller's record keeps its odd numbers and may differ from what a
    // later load returns.
    const Placement p = finite_placement(given);
    out += fmt::format("      \"edge\": \"{}\",\n      \"offset\": ", edge_name(p.edge));
    json::write_f64(out, p.offset);
    if (p.x) {
      out += ",\n      \"x\": ";
      json::write_f64(out, *p.x);
    }
    if (p.y) {
      out += ",\n      \"y\": ";
      json::write_f64(out, *p.y);
    }
    out += fmt::format(",\n      \"at\": {}", p.at);
  });
  out += ",\n  \"language\": ";
  // Without a language the member is still written, as null; only `super_host_audio` is left out
  // when absent.
  if (s.language) {
    json::write_string(out, *s.language);
  } else {
    out += "null";
  }
  out += fmt::format(",\n  \"welcomed\": {},\n", flag(s.welcomed));
  out += "  \"phone_screens\": ";
  append_map(out, s.phone_screens, [&](const PhoneScreen& p) {
    out += "      \"computer\": ";
    json::write_string(out, p.computer);
    out += ",\n      \"monitor\": ";
    // Tests presence, not value: monitor 0 is written as 0.
    out += p.monitor ? std::to_string(*p.monitor) : "null";
    out += fmt::format(",\n      \"at\": {}", p.at);
  });
  out += fmt::format(",\n  \"translate_shortcuts\": {},\n", flag(s.translate_shortcuts));
  // No comma here, because the next member may be missing; that member brings its own in front.
  out += fmt::format("  \"super_host\": {}", flag(s.super_host));
  if (s.super_host_audio) {
    // The order, listen then mute_source, is the one Codec<SuperHostAudio>::read expects.
    out += fmt::format(",\n  \"super_host_audio\": [\n    {},\n    {}\n  ]",
                       flag(s.super_host_audio->listen), flag(s.super_host_audio->mute_source));
  }
  out += "\n}";
  return out;
}

Result<Settings> parse_settings(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node) return std::unexpected(node.error().to_error());
  json::Context context{.positions = true};
  // The file is one object; the array form that records otherwise accept is not a settings file.
  if (node->kind != json::Kind::object) {
    return std::unexpected(json::invalid_type(context, *node, "struct Settings").to_error());
  }
  // Has to run before the typed read, which fills a plain double and has no place for null.
  drop_null_offsets(*node);
  Settings settings;
  if (auto read = json::read_value(context, *node, settings); !read) {
    return std::unexpected(read.error().to_error());
  }
  return settings;
}

Result<Settings> read_settings() {
  auto found = read_state_file(config_dir() / kFileName);
  if (!found) return std::unexpected(found.error());
  // Covers both a missing file and an unusable one, such as a folder or one over the size limit.
  if (!found->text) return Settings{};
  auto settings = parse_settings(*found->text);
  if (!settings) return Settings{};
  return std::move(*settings);
}

Settings load_settings() { return read_settings().value_or(Settings{}); }

// The given record replaces the whole file: the old content is parsed only to learn whether it is
// damaged, never merged, so the last save wins.
Status save_settings(const Settings& settings) {
  fs::path folder = config_dir();
  // The lock file is created beside settings.json, so the folder must exist before the lock is
  // taken.
  if (auto created = create_config_folder(folder); !created) return created;
  auto lock = StateFileLock::acquire(folder / kFileName);
  if (!lock) return std::unexpected(lock.error());
  // A file the daemon could not use was replaced by the defaults in memory; keep it for the user
  // instead of writing over it. A failure to read it fails the save: it says nothing about the
  // file, which may be whole.
  auto found = lock->read();
  if (!found) return std::unexpected(found.error());
  std::optional<std::string> damage = found->unusable;
  if (found->text) {
    if (auto parsed = parse_settings(*found->text); !parsed) damage = parsed.error().chain();
  }
  // A missing file has neither text nor an unusable reason, so it takes this plain write too.
  if (!damage) return lock->write(settings_json(settings));
  auto kept = lock->replace_damaged(settings_json(settings));
  if (!kept) return std::unexpected(kept.error());
  // Empty when the old file vanished after the read; the new one is then in place and there is
  // nothing to report.
  if (*kept) {
    status_line(fmt::format("settings.json não pôde ser lido ({}) e foi guardado como {}", *damage,
                            (*kept)->filename().string()));
  }
  return {};
}

}  // namespace tovra

namespace tovra::json {

// Fills `out` in order, so a failure on the second item leaves listen already set; parse_settings
// drops the whole record then. An array of one or three items is refused before either is read.
ReadResult Codec<SuperHostAudio>::read(const Context& context, const Node& node,
                                       SuperHostAudio& out) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (node.kind != Kind::array) return std::unexpected(invalid_type(context, node, expected));
  if (node.items.size() != 2) {
    return std::unexpected(invalid_length(context, node.items.size(), expected, node.end));
  }
  if (auto r = read_value(context, node.items[0], out.listen); !r) return r;
  return read_value(context, node.items[1], out.mute_source);
}

// Compact form, such as [true,false]; settings_json lays the same array out over several lines
// itself.
Status Codec<SuperHostAudio>::write(std::string& out, const SuperHostAudio& value) {
  out += value.listen ? "[true," : "[false,";
  out += value.mute_source ? "true]" : "false]";
  return {};
}

void Codec<SuperHostAudio>::debug(std::string& out, const SuperHostAudio& value) {
  out += value.listen ? "(true, " : "(false, ";
  out += value.mute_source ? "true)" : "false)";
}

}  // namespace tovra::json
