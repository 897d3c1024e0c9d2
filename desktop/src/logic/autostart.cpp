/*
 * Keeps the log-in entry in step with the program by writing, deleting and reading back one small
 * text file. Each operation first asks autostart_entry_path for the location and passes on its
 * error. Writing applies two layers of escaping, command-line quoting and then the file format's
 * string escapes, and autostart_entry_executable undoes them in the opposite order, so the two
 * functions must change together. refresh_autostart_after_move combines the reading and writing
 * sides.
 */
#include "logic/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kit/env.h"

namespace tovra::shell {

namespace {

Error system_error(std::string_view what, const std::filesystem::path& path, int code) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// A value of the Exec key: in double quotes, with the characters that the format reserves inside
// them escaped, and "%" doubled (field codes).
std::string quoted_exec_argument(const std::string& argument) {
  // For example, /opt/a$b becomes "/opt/a\$b" with its quotes, and /opt/50% becomes "/opt/50%%".
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is passed over like an unset one and HOME decides; the emptiness
  // test must come before the look at the first character.
  if (auto config = env_text("XDG_CONFIG_HOME");
      config && !config->empty() && (*config)[0] == '/') {
    base = *config;
  } else if (auto home = env_text("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::unexpected(Error("sem pasta de configuração do usuário (HOME não definido)"));
  }
  return base / "autostart" / "vantiro.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  // The Exec value is itself a string value of the format: its backslashes are escaped once more.
  std::string exec = quoted_exec_argument(executable.string());
  // Doubling turns the \$ of the quoted form into \\$ in the file; a reader's first unescaping
  // gives \$ back, and its second gives $.
  std::string escaped;
  for (char c : exec) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantiro\n"
      "Exec={} --fundo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escaped);
}

Status enable_autostart(const std::filesystem::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(system_error("criando", path->parent_path(), error.value()));
  // The temporary file sits in the same folder as the entry, so the rename stays within one
  // filesystem and replaces the old entry in a single step; a failure before it leaves the old
  // entry untouched.
  auto temporary = *path;
  temporary += ".tmp";
  std::string text = autostart_entry_text(executable);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error("criando", temporary, errno));
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from `done`; one interrupted by a
  // signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved first because close and unlink may overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(system_error("gravando", temporary, code));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path->c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(system_error("gravando", *path, code));
  }
  return {};
}

Status disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  // An entry that is already gone counts as success, so disabling twice is fine.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("apagando", *path, errno));
  }
  return {};
}

Result<bool> autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream file(*path);
  if (!file)
    return errno == ENOENT ? Result<bool>(false)
                           : std::unexpected(system_error("lendo", *path, errno));
  std::string line;
  while (std::getline(file, line)) {
    // Either line, matched whole, turns the entry off wherever it stands in the file.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::optional<std::filesystem::path> autostart_entry_executable(std::string_view text) {
  std::string_view value;
  bool found = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still examined: `end` is npos, the line takes the rest and
    // the text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("Exec=")) {
      value = line.substr(5);
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The key's value is a string of the format first: \s \n \t \r \\ are escapes there.
  std::string exec;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      switch (next) {
        case 's':
          exec.push_back(' ');
          break;
        case 'n':
          exec.push_back('\n');
          break;
        case 't':
          exec.push_back('\t');
          break;
        case 'r':
          exec.push_back('\r');
          break;
        // Covers the doubled backslash, and drops the backslash before any character without a
        // meaning of its own.
        default:
          exec.push_back(next);
          break;
      }
    } else {
      exec.push_back(c);
    }
  }
  // Then the command line: a quoted first argument keeps its spaces, a backslash escapes the next
  // character inside the quotes; "%%" is a literal "%".
  std::string argument;
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    bool closed = false;
    for (++i; i < exec.size(); ++i) {
      char c = exec[i];
      if (c == '\\' && i + 1 < exec.size()) {
        argument.push_back(exec[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        argument.push_back(c);
      }
    }
    // A quote that never closes makes the whole command unreadable, so no partial path is
    // returned.
    if (!closed) return std::nullopt;
  } else {
    while (i < exec.size() && exec[i] != ' ') argument.push_back(exec[i++]);
  }
  std::string path;
  for (size_t k = 0; k < argument.size(); ++k) {
    path.push_back(argument[k]);
    // Skips the second sign of a pair, so 50%% gives 50%; a single "%" is kept as it is.
    if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%') ++k;
  }
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

Result<bool> refresh_autostart_after_move(const std::filesystem::path& executable, bool moved) {
  auto on = autostart_enabled();
  if (!on) return std::unexpected(on.error());
  // Leaving here keeps a move from switching on an autostart that the user has off.
  if (!*on) return false;
  if (!moved) {
    auto path = autostart_entry_path();
    if (!path) return std::unexpected(path.error());
    std::ifstream file(*path);
    std::stringstream text;
    text << file.rdbuf();
    auto started = autostart_entry_executable(text.str());
    std::error_code error;
    // An entry whose command cannot be read gives no `started` and is therefore rewritten. The
    // error_code overload keeps a failed lookup from throwing.
    if (started && (*started == executable || std::filesystem::exists(*started, error))) {
      return false;
    }
  }
  if (auto written = enable_autostart(executable); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace tovra::shell
