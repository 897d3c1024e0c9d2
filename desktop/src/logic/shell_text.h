// Texts the desktop shell makes from untrusted values: the drag chip's page address, notification
// texts for the notification server's markup, the labels a page may open, and the rule of the first
// window. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::shell {

// Every byte outside ASCII letters, digits and "-", ".", "_", "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The drag chip's address: "arrasto.html#" + count + "|" + the first item's name percent-encoded.
std::string drag_chip_page(uint64_t count, std::string_view first);

// A text for a notification's body or title as plain text under the server's markup: "&", "<",
// ">", "'" and '"' become entities, and a byte that is not valid UTF-8 becomes U+FFFD.
std::string notification_text(std::string_view text);

// The text with every byte that is not valid UTF-8 replaced by U+FFFD (a notification's title,
// which servers show as plain text).
std::string plain_text(std::string_view text);

// The final component of a path as UTF-8 (invalid sequences as U+FFFD); empty when the path has
// none ("/", "", "a/.."); trailing slashes and "." components do not count ("a/" gives "a").
std::string file_name_of(std::string_view path);

// What the program prints for a command line that asks about it instead of starting it: the usage
// for "--help" or "-h", "Vantiro " + the version for "--version" or "-V" (the first such argument
// decides); none for every other command line.
std::optional<std::string> command_line_answer(int argc, const char* const* argv,
                                               std::string_view version);

// The page windows a page or the tray may open by label: "main", "painel", "parear",
// "boas-vindas".
bool openable_label(std::string_view label);

// Most identification windows shown at once: one per monitor, up to this many.
inline constexpr size_t kMaxIdentifyWindows = 16;

// "identificar-" + n.
std::string identify_label(uint32_t number);

// The window opened when the program starts: the one `abrir` names (a label of openable_label),
// else "main" once the user was welcomed unless the start is a background one, else
// "boas-vindas". None: no window.
std::optional<std::string> first_window(const std::optional<std::string>& abrir, bool welcomed,
                                        bool background);

// Whether the arguments ask for a background start: one of them is "--fundo", exactly.
bool background_start_argument(int argc, const char* const* argv);

}  // namespace tovra::shell
