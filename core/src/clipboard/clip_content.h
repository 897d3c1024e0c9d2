// What a clipboard holds (a text, an image or a list of files), the digest that tells two contents
// apart and the short description that log lines and events show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/display_path.h"
#include "kit/json_record.h"
#include "kit/utf8.h"

namespace tovra {

namespace clip {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// 8-bit RGBA, 4 bytes per pixel, rows from the top down.
struct Image {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const Image&) const = default;
};
struct Files {
  std::vector<std::filesystem::path> paths;
  bool operator==(const Files&) const = default;
};
}  // namespace clip

using ClipContent = std::variant<clip::Text, clip::Image, clip::Files>;

// The lower-case hexadecimal SHA-256 of a kind tag and the contents: "texto" + the text;
// "imagem {w}x{h}" + the pixels; "arquivos" + one line per path, sorted: the full path, and for a
// regular file its size and modification time (nanoseconds), so that two different files of one
// name and size never look like the same copy.
std::string clip_digest(const ClipContent& content);

// "{n} caracteres", "imagem de {w}x{h}", the one file's name ("1 item" without one), "{n} itens".
std::string describe_clip(const ClipContent& content);

// "text", "files" or "image".
std::string clip_kind_name(const ClipContent& content);

// The last clipboard contents received from a peer, as the pages show them.
struct ClipSummary {
  std::string from;
  std::string kind;
  std::string what;
  // For files: the folder holding the first received path.
  std::optional<std::string> folder;
  // Unix seconds of applying.
  uint64_t at = 0;

  static constexpr std::string_view type_name = "ClipSummary";
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("from", &ClipSummary::from), field("kind", &ClipSummary::kind),
                      field("what", &ClipSummary::what),
                      field("folder", &ClipSummary::folder, json::Absent::defaulted),
                      field("at", &ClipSummary::at)};
  }
  bool operator==(const ClipSummary&) const = default;
};

ClipSummary summarize_clip(std::string from, const ClipContent& content, uint64_t unix_seconds);

}  // namespace tovra
