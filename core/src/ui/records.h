// The records the interface hands to the pages beside the daemon's snapshot (application facts,
// sound state, a support request's outcome) and the ones it reads from them (a monitor to
// identify, a support request). Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json_record.h"
#include "kit/utf8.h"

namespace tovra::ui {

using json::Absent;
using json::field;

// Facts about the running program, the result of "info". `update` is the update side's status
// object, already in its JSON form ({"estado":"nada"}, ...). `language` is the system's language
// as the program's own texts take it ("pt-BR", "en" or "es"), which the pages follow unless the
// user chose one. `network`: this computer has an address on which the others can find it.
struct AppInfo {
  std::string log;
  std::string version;
  std::string os;
  std::string language = "en";
  bool network = true;
  std::string downloads;
  bool accessibility = true;
  bool autostart = false;
  bool vibrancy = false;
  std::string update_json = "{\"estado\":\"nada\"}";
  bool update_auto = true;
  bool loja = false;
  // Support requests can be sent from the program; otherwise the help page offers e-mail only.
  bool suporte = false;
};
std::string serialize_app_info(const AppInfo& info);

// The sound-sharing state, the result of "som".
struct SoundState {
  bool ligado = false;
  bool silenciar = false;
  float volume = 1.0f;
  std::optional<std::string> tocando;
  std::optional<std::string> mandando;
};
std::string serialize_sound_state(const SoundState& state);

// One monitor to number on screen, an element of the argument "telas" of "identificar".
struct ScreenTag {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  uint32_t n = 0;

  static constexpr std::string_view type_name = "ScreenTag";
  static constexpr auto fields() {
    return std::tuple{field("x", &ScreenTag::x), field("y", &ScreenTag::y),
                      field("w", &ScreenTag::w), field("h", &ScreenTag::h),
                      field("n", &ScreenTag::n)};
  }
  bool operator==(const ScreenTag&) const = default;
};

// A support request as the help page sends it; every member required.
struct Pedido {
  std::string tipo;
  std::string email;
  std::string mensagem;
  std::string idioma;
  bool registro = false;

  static constexpr std::string_view type_name = "Pedido";
  static constexpr auto fields() {
    return std::tuple{field("tipo", &Pedido::tipo), field("email", &Pedido::email),
                      field("mensagem", &Pedido::mensagem), field("idioma", &Pedido::idioma),
                      field("registro", &Pedido::registro)};
  }
  bool operator==(const Pedido&) const = default;
};

// An accepted support request: the ticket's number when the service gave one, and whether it sent
// an acknowledgement e-mail.
struct SupportResult {
  std::optional<uint64_t> numero;
  bool confirmacao = false;
};
std::string serialize_support_result(const SupportResult& result);

// The JSON text of a parsed value, compact, members in the order they were read.
std::string node_json(const json::Node& node);

// The first `count` characters (code points) of a well-formed UTF-8 text.
std::string first_chars(std::string_view text, size_t count);

}  // namespace tovra::ui
