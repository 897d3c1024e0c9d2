/*
 * Turns a user's support request into a JSON ticket, posts it over HTTPS and reads the number and
 * confirmation from the reply. Sending runs in a fixed order: check the request, fetch the log
 * excerpt if the user agreed, build the body, post it. The first step that fails ends the run with
 * a text made of a code, a colon and a message. User text is first made valid UTF-8 and then
 * handled as a list of code points with byte offsets, so trimming and cutting never split a
 * character.
 */
#include "update/support.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kit/env.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/utf8.h"
#include "update/build_settings.h"

namespace tovra {
namespace {

constexpr std::string_view kPath = "/api/public/v1/support/tickets";
constexpr size_t kMaxMessageChars = 8000;
constexpr size_t kMaxOsChars = 80;
// Counted in bytes, unlike the two limits above, which count code points.
constexpr size_t kMaxEmailBytes = 254;
constexpr std::array<std::string_view, 6> kKinds = {"bug",     "incident", "question",
                                                    "billing", "refund",   "other"};

// The code point of the well-formed UTF-8 sequence at `at`, whose length is `length`.
char32_t code_point(std::string_view text, size_t at, size_t length) {
  // Through unsigned char, since a plain char may be signed and a byte such as 0xC3 would then
  // bring its sign bits into the shifts.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      // For "é", bytes C3 A9, this is (0x03 << 6) | 0x29 = 0xE9.
      return ((byte(0) & 0x1fu) << 6) | (byte(1) & 0x3fu);
    case 3:
      return ((byte(0) & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12) | ((byte(2) & 0x3fu) << 6) |
             (byte(3) & 0x3fu);
  }
}

// Unicode's White_Space property.
bool unicode_space(char32_t c) {
  // The no-break space U+00A0 counts as space, but the zero-width space U+200B is outside the
  // range that ends at U+200A.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// One code point with its byte offset and byte length; the offsets hold only for the very text the
// list was made from.
struct Char {
  size_t at;
  size_t length;
  char32_t value;
};

// The characters of a text made valid UTF-8 first.
std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  for (size_t at = 0; at < text.size();) {
    // At least one byte is taken each time, or a length of zero would keep the loop in place
    // forever.
    size_t length = std::max<size_t>(1, utf8_sequence_length(text, at));
    out.push_back({at, length, code_point(text, at, length)});
    at += length;
  }
  return out;
}

// Works on the repaired copy, to which the offsets belong. A no-break space, "oi" and a blank take
// bytes C2 A0 6F 69 20; the kept characters run from offset 2 to 4, giving "oi". Text of nothing
// but space gives an empty string.
std::string trim_space(std::string_view input) {
  std::string text = lossy_utf8(input);
  auto chars = characters(text);
  size_t first = 0;
  size_t last = chars.size();
  while (first < last && unicode_space(chars[first].value)) ++first;
  while (last > first && unicode_space(chars[last - 1].value)) --last;
  if (first == last) return {};
  size_t begin = chars[first].at;
  size_t end = chars[last - 1].at + chars[last - 1].length;
  return text.substr(begin, end - begin);
}

// Cuts at the offset where the first surplus character begins. With a count of 3, "até!" is cut at
// offset 4, after both bytes of "é". The text must already be valid UTF-8.
std::string first_chars(const std::string& text, size_t count) {
  auto chars = characters(text);
  if (chars.size() <= count) return text;
  return text.substr(0, chars[count].at);
}

// A plausibility check, not the full address grammar: something before a single '@', no white
// space anywhere, and a domain of at least two non-empty labels. The caller trims first, since a
// space at either end would be refused.
bool email_ok(const std::string& e) {
  if (e.size() > kMaxEmailBytes) return false;
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0) return false;
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  for (const Char& c : characters(e)) {
    if (unicode_space(c.value)) return false;
  }
  size_t labels = 0;
  size_t start = 0;
  // Walks the labels between dots. "b.c" counts two and passes, "b" counts one and is refused at
  // the end, and "b." or "b..c" stops at an empty label.
  while (true) {
    size_t dot = domain.find('.', start);
    size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (end == start) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// The match is exact, so "Bug" becomes "other" just as an unknown word does.
std::string ticket_kind(const std::string& tipo) {
  return std::ranges::find(kKinds, tipo) != kKinds.end() ? tipo : "other";
}

// Looks at the first two bytes only, in either case: "pt-BR" gives "pt", "ES" gives "es", and the
// empty text gives "en".
std::string ticket_lang(const std::string& idioma) {
  std::string head = idioma.substr(0, std::min<size_t>(2, idioma.size()));
  for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (head == "pt") return "pt";
  if (head == "es") return "es";
  return "en";
}

// Expects `out` to begin with the opening brace: a size of 1 means no member has been written yet,
// so no comma is due.
void member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}

// Accepts a null node and gives null for it, so lookups can be nested without a check between
// them. With duplicate names the first one wins.
const json::Node* find_member(const json::Node* node, std::string_view name) {
  if (!node || node->kind != json::Kind::object) return nullptr;
  for (const auto& m : node->members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::optional<std::string> string_at(const json::Node* root, std::string_view object,
                                     std::string_view name) {
  const json::Node* value = find_member(find_member(root, object), name);
  if (value && value->kind == json::Kind::string) return value->text;
  return std::nullopt;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return scheme == "https://";
}

}  // namespace

// A base that is none or only white space gives way to the build's own address. An empty result
// means there is no service, and posting then answers "unavailable".
std::string support_endpoint(std::optional<std::string_view> base) {
  std::string chosen;
  if (base && !trim_space(*base).empty()) {
    chosen = std::string(*base);
  } else {
    chosen = std::string(support_base_address());
  }
  while (chosen.ends_with('/')) chosen.pop_back();
  // No service is guessed: without an address there is no endpoint.
  if (chosen.empty()) return {};
  // The path brings its own leading slash, which is why the trailing ones were removed: "x//"
  // gives "x/api/public/v1/support/tickets".
  return chosen + std::string(kPath);
}

std::string SupportSetup::support_endpoint_from_env() {
  auto base = env_text("VANTIRO_SUPORTE_URL");
  return support_endpoint(base ? std::optional<std::string_view>(*base) : std::nullopt);
}

std::string SupportSetup::system_description() {
  utsname names{};
  std::string release;
  std::string machine;
  // When uname fails both texts stay empty and the description is just "Linux"; otherwise it reads
  // like "Linux (6.1.0) x64". A machine name without a short form is kept as it is.
  if (::uname(&names) == 0) {
    release = lossy_utf8(names.release);
    machine = lossy_utf8(names.machine);
  }
  std::string arch = machine == "x86_64" ? "x64" : machine == "aarch64" ? "arm64" : machine;
  std::string text = release.empty() ? "Linux" : fmt::format("Linux ({})", release);
  if (!arch.empty()) text += " " + arch;
  return first_chars(text, kMaxOsChars);
}

// Judges the trimmed texts, the same ones the body will carry, and reports only the first problem,
// the address before the message.
std::optional<std::string> support_request_problem(const SupportRequest& request) {
  if (!email_ok(trim_space(request.email))) return "invalid_email: e-mail inválido";
  if (trim_space(request.mensagem).empty()) return "validation_error: mensagem vazia";
  return std::nullopt;
}

std::expected<std::string, std::string> support_ticket_body(
    const SupportRequest& request, const std::optional<std::string>& excerpt, std::string_view os) {
  // Checked here as well as in the sending function, so that a direct caller can't build a body
  // from an invalid request.
  if (auto problem = support_request_problem(request)) return std::unexpected(*problem);
  std::string out = "{";
  member(out, "app_version", kProgramVersion);
  member(out, "channel", "app");
  member(out, "email", trim_space(request.email));
  member(out, "kind", ticket_kind(request.tipo));
  member(out, "lang", ticket_lang(request.idioma));
  // The member is left out altogether when there is no excerpt; an empty excerpt is still written.
  if (excerpt) member(out, "log", *excerpt);
  // Trimmed before it is cut, so leading blanks don't use up the 8000 characters.
  member(out, "message", first_chars(trim_space(request.mensagem), kMaxMessageChars));
  member(out, "os", first_chars(lossy_utf8(os), kMaxOsChars));
  member(out, "product", "vantiro");
  member(out, "website", "");
  out += '}';
  return out;
}

std::expected<SupportReply, std::string> post_support_ticket(const std::string& body,
                                                             const SupportSetup& setup) {
  // The callback is optional, and calling an empty std::function would throw.
  auto log = [&](std::string line) {
    if (setup.log) setup.log(std::move(line));
  };
  if (setup.endpoint.empty()) {
    return std::unexpected(std::string("unavailable: este build não tem serviço de suporte"));
  }
  // The request carries the user's address and log: it never travels in clear.
  if (!is_https(setup.endpoint)) {
    return std::unexpected(std::string("offline: o endereço do suporte não é https"));
  }
  auto answer = http_post(setup.endpoint, body, setup.http);
  if (!answer) return std::unexpected("offline: " + answer.error().message());

  json::Node root;  // null: no fields found
  // A body cut short is not parsed. The root then stays null, every lookup finds nothing, and the
  // status alone decides between success and failure.
  if (answer->complete) {
    size_t consumed = 0;
    if (auto parsed = json::parse_value(answer->body, consumed)) {
      // The parser stops after the first value, so the remainder is checked here; anything but
      // JSON white space after it discards the whole reply.
      std::string_view rest = std::string_view(answer->body).substr(consumed);
      bool only_space = std::ranges::all_of(
          rest, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
      if (only_space) root = std::move(*parsed);
    }
  }
  long status = answer->status;
  if (status < 200 || status > 299) {
    // The server's own error code goes first and the status only fills in for it: a 404 with no
    // readable body gives "product_not_found: " with an empty message.
    std::string code = string_at(&root, "error", "code")
                           .value_or(status == 404   ? "product_not_found"
                                     : status == 422 ? "validation_error"
                                     : status == 429 ? "rate_limited"
                                                     : "error");
    std::string message = string_at(&root, "error", "message").value_or("");
    log(fmt::format("suporte: o servidor respondeu {} ({})", status, code));
    return std::unexpected(fmt::format("{}: {}", code, message));
  }
  SupportReply reply;
  // A number of another kind, such as a string, leaves the field unset. The ticket still counts as
  // sent, and the log line shows "?" in its place.
  if (const json::Node* number = find_member(find_member(&root, "ticket"), "number");
      number && number->kind == json::Kind::unsigned_int) {
    reply.numero = number->unsigned_int;
  }
  if (const json::Node* ack = find_member(&root, "ack_sent");
      ack && ack->kind == json::Kind::boolean) {
    reply.confirmacao = ack->boolean;
  }
  log(fmt::format("suporte: pedido nº {} enviado",
                  reply.numero ? std::to_string(*reply.numero) : std::string("?")));
  return reply;
}

std::expected<SupportReply, std::string> send_support_ticket(
    const SupportRequest& request, const std::function<std::optional<std::string>()>& excerpt,
    const SupportSetup& setup) {
  // Checked before the excerpt is asked for, so no log is collected for a request that can't be
  // sent.
  if (auto problem = support_request_problem(request)) return std::unexpected(*problem);
  std::optional<std::string> log_text;
  // The excerpt needs both the user's consent in `registro` and a callable function; a function
  // that returns none also leaves the log out.
  if (request.registro && excerpt) log_text = excerpt();
  auto body = support_ticket_body(request, log_text, setup.os);
  if (!body) return std::unexpected(body.error());
  return post_support_ticket(*body, setup);
}

}  // namespace tovra
