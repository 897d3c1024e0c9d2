/*
 * Builds JSON text by appending to one growing string, and copies the start of a UTF-8 text
 * without splitting a character. The record serializers write their own braces, so the member
 * order is the order of the calls, and a value has to follow its name directly. A parsed tree goes
 * back to text by recursion over its nodes. Nothing here keeps state between calls.
 */
#include "ui/records.h"

#include <charconv>
#include <cmath>

#include "kit/json_write.h"
#include "kit/utf8.h"

namespace tovra::ui {

namespace {

// Puts the comma before the name, so `first` must be true right after the opening brace and false
// afterwards. key(out, "os") appends ,"os": and leaves the value to the caller.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  json::write_string(out, name);
  out += ':';
}

void write_f32(std::string& out, float value) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  // Without a precision, to_chars gives the shortest digits that read back as the same float;
  // these fit easily in 32 characters.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<size_t>(end - buffer));
  out += digits;
  // Keeps a whole number recognisable as floating: 1 becomes 1.0, while 0.5 and 1e+10 stay as they
  // are.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// An absent text becomes null, while an empty one is still written as a string.
void optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string serialize_app_info(const AppInfo& info) {
  std::string out;
  out.reserve(128);
  out += '{';
  key(out, "log", true);
  json::write_string(out, info.log);
  key(out, "version");
  json::write_string(out, info.version);
  key(out, "os");
  json::write_string(out, info.os);
  key(out, "language");
  json::write_string(out, info.language);
  key(out, "network");
  out += info.network ? "true" : "false";
  key(out, "downloads");
  json::write_string(out, info.downloads);
  key(out, "accessibility");
  out += info.accessibility ? "true" : "false";
  key(out, "autostart");
  out += info.autostart ? "true" : "false";
  key(out, "vibrancy");
  out += info.vibrancy ? "true" : "false";
  key(out, "update");
  // Inserted as it stands, without quoting, so it must hold one complete JSON value; an empty
  // string would make the whole object unreadable.
  out += info.update_json;
  key(out, "update_auto");
  out += info.update_auto ? "true" : "false";
  key(out, "loja");
  out += info.loja ? "true" : "false";
  key(out, "suporte");
  out += info.suporte ? "true" : "false";
  out += '}';
  return out;
}

std::string serialize_sound_state(const SoundState& state) {
  std::string out;
  out.reserve(128);
  out += '{';
  key(out, "ligado", true);
  out += state.ligado ? "true" : "false";
  key(out, "silenciar");
  out += state.silenciar ? "true" : "false";
  key(out, "volume");
  write_f32(out, state.volume);
  key(out, "tocando");
  optional_text(out, state.tocando);
  key(out, "mandando");
  optional_text(out, state.mandando);
  out += '}';
  return out;
}

std::string serialize_support_result(const SupportResult& result) {
  std::string out = "{\"numero\":";
  if (result.numero) {
    json::write_u64(out, *result.numero);
  } else {
    out += "null";
  }
  out += ",\"confirmacao\":";
  out += result.confirmacao ? "true" : "false";
  out += '}';
  return out;
}

namespace {

// Recurses once per level of nesting, so stack use grows with the depth of the tree. Integers have
// their own kinds and never pass through a double, which would lose digits above 2^53.
void write_node(std::string& out, const json::Node& node) {
  switch (node.kind) {
    case json::Kind::null:
      out += "null";
      return;
    case json::Kind::boolean:
      out += node.boolean ? "true" : "false";
      return;
    case json::Kind::unsigned_int:
      json::write_u64(out, node.unsigned_int);
      return;
    case json::Kind::signed_int:
      json::write_i64(out, node.signed_int);
      return;
    case json::Kind::floating:
      json::write_f64(out, node.floating);
      return;
    case json::Kind::string:
      json::write_string(out, node.text);
      return;
    case json::Kind::array: {
      out += '[';
      bool first = true;
      for (const json::Node& item : node.items) {
        if (!first) out += ',';
        first = false;
        write_node(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::object: {
      out += '{';
      bool first = true;
      for (const json::Member& member : node.members) {
        if (!first) out += ',';
        first = false;
        json::write_string(out, member.name);
        out += ':';
        write_node(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string node_json(const json::Node& node) {
  std::string out;
  write_node(out, node);
  return out;
}

std::string first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
    size_t length = utf8_sequence_length(text, at);
    // A length of 0 counts as one character of one byte, so the loop still advances. With "ação"
    // and a count of 2, `at` goes from 0 to 1 to 3, which gives "aç".
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

}  // namespace tovra::ui
