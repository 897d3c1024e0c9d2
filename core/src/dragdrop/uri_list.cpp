/*
 * Turns the text/uri-list of a drag into decoded local paths, or into one error for the whole
 * list. Lines are split off one by one; a file line passes a host check and then percent decoding,
 * and its first failure ends the parse. Other lines are just remembered, because whether they are
 * an error depends on file lines that may still follow.
 */
#include "dragdrop/uri_list.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>

#include "kit/hex.h"

namespace tovra {
namespace {

constexpr size_t kShownLine = 120;

// Folds ASCII letters alone, so the result does not depend on the locale.
bool same_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The line as an error shows it: cut, so that a huge line does not flood the log.
std::string shown(std::string_view line) {
  if (line.size() <= kShownLine) return std::string(line);
  return fmt::format("{}…", line.substr(0, kShownLine));
}

// Follows the URI scheme form, a letter and then letters, digits, "+", "-" or ".": "mailto:x"
// passes, "/a:b" does not because "/" is no letter. The answer affects just the wording of an
// error.
bool has_scheme(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = line[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

Result<std::string> file_path(std::string_view line, std::string_view host_name) {
  std::string_view rest = line.substr(7);  // after "file://"
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return fail(fmt::format("endereço de arquivo sem caminho: {}", shown(line)));
  }
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !same_without_case(host, "localhost") &&
      (host_name.empty() || !same_without_case(host, host_name))) {
    return fail(fmt::format("arquivo de outro computador ({}): {}", shown(host), shown(line)));
  }
  const std::string_view encoded = rest.substr(slash);
  std::string path;
  path.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // An escape cut off by the end of the line counts as -1, like a bad digit, so "%4" at the end
    // is refused without reading past it.
    const int high = i + 1 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    const int low = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return fail(fmt::format("endereço de arquivo com escape inválido: {}", shown(line)));
    }
    const char byte = static_cast<char>(high * 16 + low);
    // A NUL would end the path early in any call that takes a C string, naming another file.
    if (byte == '\0') {
      return fail(fmt::format("endereço de arquivo com um byte nulo: {}", shown(line)));
    }
    path.push_back(byte);
    i += 2;
  }
  return path;
}

}  // namespace

Result<std::vector<std::string>> dragged_paths_of_uri_list(std::string_view text,
                                                           std::string_view host_name) {
  std::vector<std::string> paths;
  std::optional<std::string> other;  // the first line that is no file URI
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed `end` is npos: the line is all the remaining text, and removing
    // text.size() ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && same_without_case(line.substr(0, 7), "file://")) {
      auto path = file_path(line, host_name);
      if (!path) return std::unexpected(path.error());
      paths.push_back(std::move(*path));
    } else if (!other) {
      other = has_scheme(line) ? shown(line) : fmt::format("{} (sem esquema)", shown(line));
    }
  }
  if (other && !paths.empty()) {
    return fail(fmt::format("a lista mistura arquivos com outra coisa: {}", *other));
  }
  return paths;
}

std::string local_host_name() {
  // Zero filling and the size less one keep the name terminated even if it is cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tovra
