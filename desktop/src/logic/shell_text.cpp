/*
 * Prepares text for the places the shell shows it and decides from the arguments and flags what
 * happens at start. Names bound for a page address are percent-encoded, while notification text
 * and file names pass through lossy_utf8. The functions share no state, and first_window relies on
 * openable_label to accept a requested window.
 */
#include "logic/shell_text.h"

#include <fmt/format.h>

#include "kit/utf8.h"

namespace tovra::shell {

std::string plain_text(std::string_view text) { return lossy_utf8(text); }

// Works byte by byte, so "é" in UTF-8 becomes %C3%A9. The unsigned cast keeps bytes from 0x80 up
// from turning negative in the comparisons and the hex format.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.append(fmt::format("%{:02X}", byte));
    }
  }
  return out;
}

// A "|" inside the name is encoded as %7C, so the only bare one is the separator: 3 and "a b.txt"
// give arrasto.html#3|a%20b.txt.
std::string drag_chip_page(uint64_t count, std::string_view first) {
  return fmt::format("arrasto.html#{}|{}", count, percent_encode(first));
}

std::string notification_text(std::string_view text) {
  std::string out;
  // A single pass keeps the "&" of an entity just written from being escaped again.
  for (char c : lossy_utf8(text)) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      case '"':
        out.append("&quot;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  while (path.ends_with("/.")) path.remove_suffix(2);
  // Paths that name no file give an empty text; "/fotos/" has already been cut to "/fotos" and
  // gives "fotos".
  if (path.empty() || path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return lossy_utf8(name);
}

bool openable_label(std::string_view label) {
  return label == "main" || label == "painel" || label == "parear" || label == "boas-vindas";
}

std::string identify_label(uint32_t number) { return fmt::format("identificar-{}", number); }

std::optional<std::string> first_window(const std::optional<std::string>& abrir, bool welcomed,
                                        bool background) {
  // The order matters: a valid request beats everything, an unknown label is ignored, and the
  // welcome window opens even on a background start.
  if (abrir && openable_label(*abrir)) return *abrir;
  if (!welcomed) return "boas-vindas";
  if (background) return std::nullopt;
  return "main";
}

std::optional<std::string> command_line_answer(int argc, const char* const* argv,
                                               std::string_view version) {
  // Starts at 1 to pass over the program's name; the first help or version option found decides
  // the answer.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      return std::string(
          "Uso: vantiro [--fundo]\n"
          "Compartilha o teclado, o mouse, a área de transferência, arquivos, telas e som entre\n"
          "os computadores da rede local. Fica na bandeja do sistema; fechar as janelas não o\n"
          "encerra (use Sair no menu da bandeja, Ctrl+C ou SIGTERM).\n"
          "\n"
          "  --fundo      começa na bandeja, sem abrir janela (o início com a sessão)\n"
          "  -h, --help   mostra este texto e termina\n"
          "  -V, --version\n"
          "               mostra a versão e termina\n");
    }
    if (arg == "--version" || arg == "-V") return fmt::format("Vantiro {}\n", version);
  }
  return std::nullopt;
}

bool background_start_argument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fundo") return true;
  }
  return false;
}

}  // namespace tovra::shell
