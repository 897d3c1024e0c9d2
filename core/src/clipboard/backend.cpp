/*
 * Keeps a clipboard in one plain file and chooses between it and the system clipboard. Changes are
 * noticed by hashing the content, not by file times, so rewriting the same bytes leaves the stamp
 * equal. read() and write() share one format, in which a leading marker line separates path lists
 * from text.
 */
#include "clipboard/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kit/env.h"
#include "kit/sha256.h"

namespace tovra {

namespace {

constexpr std::string_view kFilesMarker = "FILES\n";

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
  if (path.empty()) return false;
  // The 0600 mode applies only when the file is created; an existing file keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  // Some file systems report a failed write only at close, so its result counts towards success.
  return ::close(fd) == 0;
}

}  // namespace

uint64_t FileClipBackend::change_stamp() {
  // A missing or unreadable file gets the same stamp as an empty one.
  std::string bytes = read_whole(path_).value_or(std::string());
  std::string hex = sha256_hex(bytes);
  // 16 hex digits are exactly 64 bits; the whole digest would make stoull throw.
  return std::stoull(hex.substr(0, 16), nullptr, 16);
}

std::optional<ClipContent> FileClipBackend::read() {
  auto bytes = read_whole(path_);
  if (!bytes || bytes->empty() || !is_valid_utf8(*bytes)) return std::nullopt;
  if (!bytes->starts_with(kFilesMarker)) return clip::Text{std::move(*bytes)};
  clip::Files files;
  std::string_view rest = std::string_view(*bytes).substr(kFilesMarker.size());
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // "/a\r\n\n/b" gives /a and /b: the blank line is skipped and the last line needs no newline.
    // A '\r' is dropped only when a newline follows it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) files.paths.emplace_back(std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return files;
}

bool FileClipBackend::write(const ClipContent& content) {
  if (const auto* text = std::get_if<clip::Text>(&content)) return write_whole(path_, text->text);
  if (const auto* files = std::get_if<clip::Files>(&content)) {
    std::string out(kFilesMarker);
    for (size_t i = 0; i < files->paths.size(); ++i) {
      if (i > 0) out += '\n';
      out += display_path(files->paths[i]);
    }
    return write_whole(path_, out);
  }
  // Other kinds of content leave the file untouched.
  return false;
}

std::unique_ptr<ClipBackend> clipboard_backend() {
  // An empty value also selects the file, and then reads give none and writes false, because both
  // helpers refuse an empty path.
  if (auto path = env_text("TOVRA_CLIPBOARD_FILE")) {
    return std::make_unique<FileClipBackend>(std::filesystem::path(*path));
  }
  return system_clip_backend();
}

}  // namespace tovra
