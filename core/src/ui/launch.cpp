/*
 * Decides whether a link or a folder may be handed to the desktop, and starts the programs that
 * show it. The link check works on text alone: parse_link picks the scheme and relies on helpers
 * for the host, the percent escapes and the mail fields. The folder check resolves the path on
 * disk and compares the result with the published folders. The launcher checks nothing itself, so
 * its arguments need to have passed parse_link or folder_to_open first. It runs gio as a child
 * process, or asks the file manager over the session bus and falls back to gio.
 */
#include "ui/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "kit/hex.h"
#include "state/log.h"
#include "ui/ui_log.h"

extern char** environ;

namespace tovra::ui {

namespace fs = std::filesystem;

namespace {

bool printable(char c) {
  auto u = static_cast<unsigned char>(c);
  // As unsigned values the bytes of a UTF-8 letter, such as 0xC3, lie above 0x7e, so a non-ASCII
  // letter passes only when percent-encoded.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("<>\"\\^`{|}").find(c) == std::string_view::npos;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks the percent escapes of `text`; `line_breaks` allows %0A and %0D.
bool escapes_ok(std::string_view text, bool line_breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must exist: "%4" at the end of the text is refused before text[i + 2] is read.
    if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
    // "%0A" gives 0 * 16 + 10 = 10, a line feed, which passes only with `line_breaks`; "%00" is
    // refused either way.
    int byte = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
    bool control = byte < 0x20 || byte == 0x7f;
    if (control && !(line_breaks && (byte == 0x0a || byte == 0x0d))) return false;
    i += 2;
  }
  return true;
}

// Splits the authority into host and port and checks both. "[::1]:8080" has its bracket at 4,
// leaving "::1" inside and "8080" as the port.
bool host_ok(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // A bracket at position 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    std::string_view inside = host.substr(1, close - 1);
    if (!std::ranges::all_of(inside, [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
      return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The first colon ends the host, so a second one lands in the port and fails the digit check;
    // an IPv6 address therefore needs its brackets.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    if (!std::ranges::all_of(host, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        }))
      return false;
  }
  // Without a port the view is empty and passes, since all_of holds for an empty range; a colon
  // with nothing after it was refused above.
  return port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

bool mailto_ok(std::string_view rest) {
  size_t question = rest.find('?');
  std::string_view address = rest.substr(0, question);
  auto address_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("._%+-@").find(c) != std::string_view::npos;
  };
  if (!std::ranges::all_of(address, address_char) || !escapes_ok(address, false)) return false;
  if (!address.empty() && std::ranges::count(address, '@') != 1) return false;
  if (question == std::string_view::npos) return !address.empty();
  std::string_view query = rest.substr(question + 1);
  bool any = !address.empty();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A trailing '&' leaves an empty query, which would otherwise end the loop as if the list were
    // complete.
    if (amp != std::string_view::npos && query.empty()) return false;
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = pair.substr(0, equals);
    std::string_view value = pair.substr(equals + 1);
    if (name != "to" && name != "subject" && name != "body") return false;
    // The name ends at the first '='. A further '=' or a '?' in the value has to be written as an
    // escape, %3D or %3F.
    if (value.find('=') != std::string_view::npos || value.find('?') != std::string_view::npos)
      return false;
    if (!escapes_ok(value, name == "body")) return false;
    if (name == "to") any = true;
  }
  return any;
}

}  // namespace

Result<std::string> parse_link(std::string_view link) {
  auto refuse = [&] { return fail("endereço recusado"); };
  if (link.empty() || link.size() > 8192 || !std::ranges::all_of(link, printable)) return refuse();
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!link.starts_with(scheme)) continue;
    std::string_view rest = link.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || !host_ok(authority)) return refuse();
    if (!escapes_ok(rest.substr(authority.size()), true)) return refuse();
    return std::string(link);
  }
  if (link.starts_with("mailto:")) {
    if (!mailto_ok(link.substr(7))) return refuse();
    return std::string(link);
  }
  return refuse();
}

namespace {

// Whether `inner` is `outer` or lies inside it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  auto [end_outer, end_inner] = std::ranges::mismatch(outer, inner);
  return end_outer == outer.end();
}

// "/a/b/" as "/a/b"; the root stays as it is.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Whether `wanted` (absolute, normal) is one of the published folders themselves, the ones that may
// be created when missing.
bool names_published_folder(const fs::path& wanted, const PublishedFolders& published) {
  // Compares the text of the paths, because a folder that does not exist yet cannot be made
  // canonical. A missing subfolder of a published folder does not match and so is not created.
  auto same = [&](const fs::path& folder) {
    return !folder.empty() && without_trailing_separator(folder.lexically_normal()) == wanted;
  };
  return same(published.downloads) || same(published.log_folder) ||
         (published.last_clip && same(*published.last_clip));
}

// A path that does not exist gives nullopt instead of an exception, which lets the caller pass
// over a published folder that is not there.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

}  // namespace

Result<FolderView> folder_to_open(const std::optional<std::string>& path,
                                  const PublishedFolders& published) {
  fs::path wanted = path ? fs::path(*path) : published.downloads;
  if (wanted.empty() || !wanted.is_absolute()) return fail("pasta recusada: caminho relativo");
  // Normalizing first gives both lookups below one spelling: "/dl/x/../a/" becomes "/dl/a".
  wanted = without_trailing_separator(wanted.lexically_normal());
  std::error_code error;
  if (!fs::exists(wanted, error)) {
    if (!names_published_folder(wanted, published)) return fail("pasta inexistente");
    // A failure shows below, as a folder that is not there.
    fs::create_directories(wanted, error);
  }
  // Symbolic links are resolved before the containment checks. A link inside the downloads that
  // points to "/etc" becomes "/etc" here and is then refused.
  auto canonical = canonical_or_none(wanted);
  if (!canonical) return fail("pasta inexistente");
  FolderView view{*canonical, std::nullopt};
  // For "/dl/a.txt" the folder becomes "/dl" and the file becomes the selection; the checks below
  // look at the folder.
  if (!fs::is_directory(view.folder, error)) {
    view.selected = view.folder;
    view.folder = view.folder.parent_path();
  }

  if (auto downloads = canonical_or_none(published.downloads);
      downloads && within(view.folder, *downloads))
    return view;
  // The log's folder must match exactly, so its subfolders are refused, unlike those of the other
  // two.
  if (auto log = canonical_or_none(published.log_folder); log && view.folder == *log) return view;
  if (published.last_clip) {
    if (auto clip = canonical_or_none(*published.last_clip); clip && within(view.folder, *clip))
      return view;
  }
  return fail("pasta recusada: não é uma pasta do Vantiro");
}

namespace {

// Starts args[0], found through PATH, without waiting for it to end. `args` is taken by value
// because argv points into its strings, which must stay in place until the spawn returns.
void spawn_detached(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // The argument vector must end with a null pointer; that is how the child finds its end.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is made from `error` and not from
  // errno.
  if (int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
    log_ui_line(
        fmt::format("interface: não consegui iniciar {}: {}", args.front(), std::strerror(error)));
    return;
  }
  // An ended child stays a zombie until it is waited for. The thread copies `pid` because it
  // outlives this call, and it repeats a wait that a signal interrupted.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// How long the file manager may take to answer (it may first have to be started by the bus).
constexpr int kFileManagerWaitMs = 10000;

// Asks the session bus's file manager to show `file` selected in its folder; false when there is no
// session bus or no file manager answers.
bool file_manager_shows(const fs::path& file) {
  // One `error` serves all the calls: each later step runs only when the earlier one succeeded, so
  // it is still null when it is passed on and at most one message is left to free.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    debug_line(fmt::format("interface: sem barramento de sessão para mostrar o arquivo: {}",
                           error ? error->message : "?"));
    if (error) g_error_free(error);
    return false;
  }
  bool shown = false;
  if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error)) {
    const gchar* uris[] = {uri, nullptr};
    // "^as" copies the null-terminated `uris` into the message, so `uri` can be freed right after
    // the call. The call takes over the new variant's floating reference, which is why it is not
    // released here.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerWaitMs, nullptr, &error);
    g_free(uri);
    if (answer) {
      g_variant_unref(answer);
      shown = true;
    }
  }
  if (!shown) {
    debug_line(fmt::format("interface: nenhum gerenciador de arquivos mostrou o arquivo: {}",
                           error ? error->message : "?"));
  }
  if (error) g_error_free(error);
  // g_bus_get_sync handed out a reference to a shared connection; this gives back that reference
  // and does not close the bus for other users.
  g_object_unref(bus);
  return shown;
}

class SystemLauncher final : public Launcher {
 public:
  // "--" ends gio's options, so what follows is read as a location even if it starts with a dash.
  void open_link(const std::string& link) override { spawn_detached({"gio", "open", "--", link}); }
  void open_folder(const fs::path& folder) override {
    spawn_detached({"gio", "open", "--", folder.string()});
  }
  // The bus call may wait for a file manager to start: never on the caller's thread. The thread
  // holds copies of what it uses.
  void show_file(const fs::path& file, const fs::path& folder) override {
    std::thread([file, folder] {
      if (!file_manager_shows(file)) spawn_detached({"gio", "open", "--", folder.string()});
    }).detach();
  }
};

}  // namespace

std::shared_ptr<Launcher> system_launcher() { return std::make_shared<SystemLauncher>(); }

}  // namespace tovra::ui
