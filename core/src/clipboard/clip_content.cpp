/*
 * Reduces clipboard contents to a digest for comparing two contents and to short texts for people
 * and events. Text and pixels are hashed directly, while a file list is hashed as one line per
 * path built from file system metadata, so the files' bytes are not read. summarize_clip joins the
 * kind and the description with the sender and the time. No state is kept between calls.
 */
#include "clipboard/clip_content.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "kit/sha256.h"
#include "kit/utf8.h"

namespace tovra {

// Bytes that are not UTF-8 become U+FFFD, one for each byte.
namespace {

size_t count_characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) {
    // UTF-8 gives the later bytes of a character the form 10xxxxxx, so those are skipped: "é" is
    // C3 A9 and counts once.
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

// One line of the file list's digest: the full path, then size and change time of a regular file.
std::string file_entry(const std::filesystem::path& path) {
  std::string entry = lossy_utf8(path.native());
  struct stat info {};
  // stat follows links, so a link counts as its target; a folder or a failed stat leaves the path
  // alone.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // The padding keeps the fraction unambiguous: 5 ns is written .000000005, not .5.
    entry += fmt::format(":{}:{}.{:09}", static_cast<uint64_t>(info.st_size),
                         static_cast<int64_t>(info.st_mtim.tv_sec),
                         static_cast<int64_t>(info.st_mtim.tv_nsec));
  }
  return entry;
}

}  // namespace

std::string clip_digest(const ClipContent& content) {
  Sha256 hash;
  if (const auto* text = std::get_if<clip::Text>(&content)) {
    hash.update("texto");
    hash.update(text->text);
  } else if (const auto* image = std::get_if<clip::Image>(&content)) {
    hash.update(fmt::format("imagem {}x{}", image->width, image->height));
    hash.update(image->rgba);
  } else {
    const auto& files = std::get<clip::Files>(content);
    std::vector<std::string> entries;
    entries.reserve(files.paths.size());
    for (const auto& path : files.paths) entries.push_back(file_entry(path));
    // Sorting makes the digest independent of the order in which the paths were listed.
    std::sort(entries.begin(), entries.end());
    hash.update("arquivos");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) hash.update("\n");
      hash.update(entries[i]);
    }
  }
  return hash.hex();
}

std::string describe_clip(const ClipContent& content) {
  if (const auto* text = std::get_if<clip::Text>(&content)) {
    return fmt::format("{} caracteres", count_characters(text->text));
  }
  if (const auto* image = std::get_if<clip::Image>(&content)) {
    return fmt::format("imagem de {}x{}", image->width, image->height);
  }
  const auto& files = std::get<clip::Files>(content);
  if (files.paths.size() == 1) {
    std::string name = display_file_name(files.paths.front());
    return name.empty() ? std::string("1 item") : name;
  }
  return fmt::format("{} itens", files.paths.size());
}

std::string clip_kind_name(const ClipContent& content) {
  // The cases follow the order of the alternatives in ClipContent, so the two must change
  // together.
  switch (content.index()) {
    case 0:
      return "text";
    case 1:
      return "image";
    default:
      return "files";
  }
}

ClipSummary summarize_clip(std::string from, const ClipContent& content, uint64_t unix_seconds) {
  ClipSummary summary{std::move(from), clip_kind_name(content), describe_clip(content),
                      std::nullopt, unix_seconds};
  if (const auto* files = std::get_if<clip::Files>(&content); files && !files->paths.empty()) {
    auto parent = files->paths.front().parent_path();
    if (!parent.empty()) summary.folder = lossy_utf8(parent.native());
  }
  return summary;
}

}  // namespace tovra
