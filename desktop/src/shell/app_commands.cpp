#include "shell/app_commands.h"

#include <thread>

#include <fmt/format.h>

#include "kit/json_tree.h"
#include "state/log.h"

namespace tovra::shell {

namespace {

using json::Kind;
using json::Node;

const Node* member(const Node& args, std::string_view key) {
  if (args.kind != Kind::object) return nullptr;
  for (const auto& m : args.members) {
    if (m.name == key) return &m.value;
  }
  return nullptr;
}

std::string missing(const std::string& command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string wrong(const std::string& command, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type, expected {}", key, command,
                     expected);
}

bool number(const Node& node, double& out) {
  switch (node.kind) {
    case Kind::unsigned_int:
      out = static_cast<double>(node.unsigned_int);
      return true;
    case Kind::signed_int:
      out = static_cast<double>(node.signed_int);
      return true;
    case Kind::floating:
      out = node.floating;
      return true;
    default:
      return false;
  }
}

// The body of one command, given its parsed arguments; the answer or an error text.
Reply body(Shell& shell, const std::string& command, const std::string& window, const Node& args) {
  if (command == "abrir") {
    const Node* janela = member(args, "janela");
    if (!janela) return {false, missing(command, "janela")};
    if (janela->kind != Kind::string) return {false, wrong(command, "janela", "a string")};
    std::optional<std::string> secao;
    if (const Node* s = member(args, "secao"); s && s->kind != Kind::null) {
      if (s->kind != Kind::string) return {false, wrong(command, "secao", "a string")};
      secao = s->text;
    }
    status_line(fmt::format("interface: abrir {}", janela->text));
    shell.open_window_section(janela->text, secao);
    return {true, "null"};
  }
  if (command == "ajustar_painel" || command == "ajustar_janela") {
    const Node* altura = member(args, "altura");
    if (!altura) return {false, missing(command, "altura")};
    double height = 0;
    if (!number(*altura, height)) return {false, wrong(command, "altura", "f64")};
    if (command == "ajustar_painel") {
      shell.adjust_panel(window, height);
    } else {
      shell.adjust_window(window, height);
    }
    return {true, "null"};
  }
  if (command == "identificar") {
    const Node* telas = member(args, "telas");
    if (!telas) return {false, missing(command, "telas")};
    if (telas->kind != Kind::array) return {false, wrong(command, "telas", "a sequence")};
    std::vector<Shell::MonitorTag> tags;
    for (const auto& item : telas->items) {
      Shell::MonitorTag tag{};
      const Node* n = member(item, "n");
      bool ok = n && n->kind == Kind::unsigned_int && n->unsigned_int <= UINT32_MAX;
      for (auto [key, out] : {std::pair{"x", &tag.x}, std::pair{"y", &tag.y},
                              std::pair{"w", &tag.w}, std::pair{"h", &tag.h}}) {
        const Node* v = member(item, key);
        ok = ok && v && number(*v, *out);
      }
      if (!ok) return {false, wrong(command, "telas", "struct ScreenTag")};
      tag.n = static_cast<uint32_t>(n->unsigned_int);
      tags.push_back(tag);
    }
    shell.identify(tags);
    return {true, "null"};
  }
  if (command == "abrir_ao_ligar") {
    const Node* ligado = member(args, "ligado");
    if (!ligado) return {false, missing(command, "ligado")};
    if (ligado->kind != Kind::boolean) return {false, wrong(command, "ligado", "a boolean")};
    return Shell::set_start_at_login(ligado->boolean);
  }
  // "sair"
  status_line_str("interface: sair");
  shell.quit();
}

}  // namespace

bool run_app_command(Shell& shell, const std::string& command, const std::string& window,
                     const std::string& args_json, std::function<void(Reply)> answer) {
  static const std::vector<std::string> kCommands{
      "abrir", "ajustar_painel", "ajustar_janela", "identificar", "sair", "abrir_ao_ligar"};
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
  std::thread([&shell, command, window, args_json, answer = std::move(answer)] {
    auto args = json::parse_document(args_json.empty() ? "{}" : args_json);
    if (!args) {
      answer({false, args.error().display()});
      return;
    }
    answer(body(shell, command, window, *args));
  }).detach();
  return true;
}

}  // namespace tovra::shell
