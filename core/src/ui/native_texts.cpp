/*
 * Finds the text for a key in a fixed table and fills in its placeholder. The language is a number
 * that also serves as the column of the table; it comes from the settings or, without a choice
 * there, from the environment. Nothing is kept between calls, so i18n_text works out the language
 * anew for each text. Callers that need several texts in one language can get it once and use
 * i18n_text_in.
 */
#include "ui/native_texts.h"

#include <array>
#include <cctype>

#include "kit/env.h"
#include "state/settings.h"

namespace tovra::ui {

namespace {

// `texts` is indexed by Language, so the order is Portuguese, English, Spanish in each row; a
// swapped pair would compile and show the wrong language.
struct Entry {
  std::string_view key;
  std::array<std::string_view, 3> texts;
};

// The lookup takes the first row with a matching key. A text may hold "{d}" in a different
// position per language, or more than once, since every occurrence is replaced.
constexpr Entry kTexts[] = {
    {"tray_open", {"Abrir o Vantiro", "Open Vantiro", "Abrir Vantiro"}},
    {"tray_arrange", {"Organizar as telas", "Arrange displays", "Organizar las pantallas"}},
    {"tray_quit", {"Sair do Vantiro", "Quit Vantiro", "Salir de Vantiro"}},
    {"still_on", {"O Vantiro continua ligado", "Vantiro is still on", "Vantiro sigue encendido"}},
    {"still_on_win",
     {"Ele continua ligado na bandeja, perto do relógio. Para sair, clique com o botão direito no "
      "ícone e escolha Sair.",
      "It stays on in the tray, near the clock. To quit, right-click the icon and choose Quit.",
      "Sigue encendido en la bandeja, junto al reloj. Para salir, haz clic derecho en el ícono y "
      "elige Salir."}},
    {"still_on_mac",
     {"Ele continua ligado na barra de menus. Para sair, clique no ícone e escolha Sair do "
      "Vantiro.",
      "It stays on in the menu bar. To quit, click the icon and choose Quit Vantiro.",
      "Sigue encendido en la barra de menús. Para salir, haz clic en el ícono y elige Salir de "
      "Vantiro."}},
    {"arrived_from", {"Chegou de {d}", "Received from {d}", "Llegó de {d}"}},
    {"send_file", {"Enviar arquivo", "Send file", "Enviar archivo"}},
    {"new_version", {"Versão nova do Vantiro", "New Vantiro version", "Nueva versión de Vantiro"}},
    {"new_version_body",
     {"A versão {d} está disponível. Abra o Vantiro e clique em Atualizar.",
      "Version {d} is available. Open Vantiro and click Update.",
      "La versión {d} está disponible. Abre Vantiro y haz clic en Actualizar."}},
    {"update_ready",
     {"Atualização do Vantiro pronta", "Vantiro update ready", "Actualización de Vantiro lista"}},
    {"update_ready_body",
     {"A versão {d} já foi baixada. Clique no Vantiro e em Reiniciar para atualizar, ou deixe que "
      "ela entre sozinha na próxima pausa.",
      "Version {d} is downloaded. Click Vantiro and choose Restart to update, or let it go in by "
      "itself during the next pause.",
      "La versión {d} ya se descargó. Haz clic en Vantiro y en Reiniciar para actualizar, o deja "
      "que se instale sola en la próxima pausa."}},
    {"updated", {"Vantiro atualizado", "Vantiro updated", "Vantiro actualizado"}},
    {"updated_body",
     {"Agora você está na versão {d}. O que mudou está em Novidades, no site.",
      "You're now on version {d}. See what changed under What's new on the website.",
      "Ahora tienes la versión {d}. Lo que cambió está en Novedades, en el sitio."}},
};

}  // namespace

// Looks at the first two characters alone, so region and encoding do not matter: "ES_mx.UTF-8"
// gives 2, while "C" is too short and "POSIX" matches neither pair, so both give 1.
Language language_of(std::string_view tag) {
  if (tag.size() < 2) return 1;
  // The cast matters because tolower is undefined for a negative char.
  char a = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[0])));
  char b = static_cast<char>(std::tolower(static_cast<unsigned char>(tag[1])));
  if (a == 'p' && b == 't') return 0;
  if (a == 'e' && b == 's') return 2;
  return 1;
}

std::string system_language_tag() {
  if (auto list = env_text("LANGUAGE"); list && !list->empty()) {
    // LANGUAGE may hold a list in order of preference: "pt_BR:en" gives "pt_BR". Without a colon,
    // find returns npos and the whole value is taken.
    return list->substr(0, list->find(':'));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable that is set but empty counts as not set, and the next name is tried.
    if (auto tag = env_text(name); tag && !tag->empty()) return *tag;
  }
  return {};
}

std::string_view page_language_tag(Language language) {
  // A number outside 0 to 2 falls to "en", matching the fallback of i18n_text_in.
  return language == 0 ? "pt-BR" : language == 2 ? "es" : "en";
}

Language native_language() {
  Settings settings = load_settings();
  // A stored choice settles it even when there are no texts for it: "fr" gives English and does
  // not go on to the system's language.
  if (settings.language) return language_of(*settings.language);
  return language_of(system_language_tag());
}

std::string i18n_text_in(Language language, std::string_view key, std::string_view argument) {
  // Starting from the key makes it the result when no row matches.
  std::string text(key);
  for (const Entry& entry : kTexts) {
    if (entry.key == key) {
      text = std::string(
          entry.texts[static_cast<size_t>(language < 0 || language > 2 ? 1 : language)]);
      break;
    }
  }
  // The search resumes behind the inserted argument, so an argument that itself contains "{d}" is
  // not expanded again and cannot loop forever. With "Version {d} is" and "1.2", the match is at 8
  // and the next search starts at 11.
  for (size_t at = text.find("{d}"); at != std::string::npos;
       at = text.find("{d}", at + argument.size())) {
    text.replace(at, 3, argument);
  }
  return text;
}

std::string i18n_text(std::string_view key, std::string_view argument) {
  return i18n_text_in(native_language(), key, argument);
}

}  // namespace tovra::ui
