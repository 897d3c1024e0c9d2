#include "pair/pair_step.h"

#include <fmt/format.h>

#include "discovery/mdns_record.h"
#include "kit/json_write.h"

namespace tovra {

namespace {

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

void string_member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included). `code` receives its value.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Characters that would make a shown name lie about itself: control characters and the
// bidirectional overrides and isolates, which can reorder the text around them.
bool hidden_character(char32_t code) {
  return code < 0x20 || (code >= 0x7f && code < 0xa0) || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0x200e || code == 0x200f;
}

}  // namespace

std::string_view pair_step_name(const PairStep& step) {
  static constexpr std::string_view names[] = {"searching", "found", "waiting", "done", "failed"};
  return names[step.index()];
}

bool is_final_step(const PairStep& step) {
  return std::holds_alternative<pair_step::Done>(step) ||
         std::holds_alternative<pair_step::Failed>(step);
}

void serialize_pair_step(const PairStep& step, std::string& out) {
  out += "{\"step\":";
  json::write_string(out, pair_step_name(step));
  std::visit(Overloaded{
                 [&](const pair_step::Searching& s) {
                   out += ",\"port\":";
                   json::write_u64(out, s.port);
                 },
                 [&](const pair_step::Found& s) {
                   string_member(out, "name", s.name);
                   string_member(out, "code", s.code);
                 },
                 [&](const pair_step::Waiting& s) { string_member(out, "name", s.name); },
                 [&](const pair_step::Done& s) { string_member(out, "name", s.name); },
                 [&](const pair_step::Failed& s) { string_member(out, "reason", s.reason); },
             },
             step);
  out += '}';
}

std::string pair_step_json(const PairStep& step) {
  std::string out;
  serialize_pair_step(step, out);
  return out;
}

std::string pair_shown_name(std::string_view hello_name, std::string_view peer_id) {
  std::string name;
  std::size_t chars = 0;
  bool cut = false;
  for (std::size_t at = 0; at < hello_name.size();) {
    if (chars == kShownNameChars) {
      cut = true;
      break;
    }
    char32_t code = 0;
    const std::size_t length = utf8_sequence(hello_name, at, code);
    if (length == 0 || hidden_character(code)) {
      name += ' ';
      at += length == 0 ? 1 : length;
    } else {
      name.append(hello_name.substr(at, length));
      at += length;
    }
    ++chars;
  }
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string()
                                    : name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (cut) name += "…";
  // Formatted, not assigned and concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // assigning "?" here, which broke optimised builds.
  return fmt::format("{} ({})", name.empty() ? std::string_view("?") : std::string_view(name),
                     short_id(peer_id));
}

}  // namespace tovra
