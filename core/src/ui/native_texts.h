// The texts the program shows itself outside the pages (tray menu, notifications, the file
// dialog's title) in Portuguese, English and Spanish. Pure lookups; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::ui {

// 0 Portuguese, 1 English, 2 Spanish.
using Language = int;

// The language of a language tag ("pt-BR", "es_ES.UTF-8", "en"): "pt" → 0, "es" → 2 (either case),
// everything else and a tag shorter than two characters → 1.
Language language_of(std::string_view tag);

// The system's preferred language tag: the first of LANGUAGE, then LC_ALL, LC_MESSAGES, LANG;
// empty when none is set.
std::string system_language_tag();

// The tag the pages use for a language: "pt-BR", "en" or "es".
std::string_view page_language_tag(Language language);

// The settings' language when the user chose one, else the system's.
Language native_language();

// The text of `key` in `language` with "{d}" replaced by `argument`; a key that is not in the
// table comes back as itself (with "{d}" replaced likewise).
std::string i18n_text_in(Language language, std::string_view key, std::string_view argument = {});
// The same in native_language().
std::string i18n_text(std::string_view key, std::string_view argument = {});

}  // namespace tovra::ui
