/*
 * Registers the window and phone commands that pages can call on the dispatcher. Handlers that
 * take arguments read and check them first, return the read error if one fails, and only then act
 * on the shell or the phone windows. Those with nothing to report answer with the JSON text
 * "null".
 */
#include "shell/app_commands.h"

#include <fmt/format.h>

#include "shell/phone_windows.h"
#include "ui/ui_log.h"

namespace tovra::shell {

// The handlers keep a reference to the shell, so it must outlive every call the dispatcher can
// still make.
void add_app_commands(ui::Dispatcher& dispatcher, Shell& shell) {
  using ui::Call;
  using ui::CommandKind;
  using ui::Reply;
  dispatcher.add_command("abrir", CommandKind::async, [&shell](const Call& call) -> Reply {
    auto janela = call.string("janela");
    if (!janela) return std::unexpected(janela.error());
    // Both arguments are read before the log line, so a call with a bad argument neither logs nor
    // opens anything.
    auto secao = call.optional_string("secao");
    if (!secao) return std::unexpected(secao.error());
    ui::log_ui_line(fmt::format("interface: abrir {}", *janela));
    shell.open_window_section(*janela, *secao);
    return "null";
  });
  dispatcher.add_command("ajustar_painel", CommandKind::async, [&shell](const Call& call) -> Reply {
    auto altura = call.f64("altura");
    if (!altura) return std::unexpected(altura.error());
    // The window is taken from the call, not from an argument, so the height applies to the window
    // the call is attributed to.
    shell.adjust_panel(call.window(), *altura);
    return "null";
  });
  dispatcher.add_command("ajustar_janela", CommandKind::async, [&shell](const Call& call) -> Reply {
    auto altura = call.f64("altura");
    if (!altura) return std::unexpected(altura.error());
    shell.adjust_window(call.window(), *altura);
    return "null";
  });
  dispatcher.add_command("identificar", CommandKind::async, [&shell](const Call& call) -> Reply {
    auto telas = call.screen_tags("telas");
    if (!telas) return std::unexpected(telas.error());
    std::vector<Shell::MonitorTag> tags;
    // The fields are copied by position, so this order must stay in step with the members of
    // MonitorTag.
    for (const auto& tag : *telas) tags.push_back({tag.x, tag.y, tag.w, tag.h, tag.n});
    shell.identify(tags);
    return "null";
  });
  dispatcher.add_command("sair", CommandKind::async, [&shell](const Call&) -> Reply {
    ui::log_ui_line_str("interface: sair");
    shell.quit();
  });
}

// As with the shell's commands, the handlers hold a reference: the phone windows must stay alive
// as long as the dispatcher can call them.
void add_phone_commands(ui::Dispatcher& dispatcher, PhoneWindows& phones) {
  using ui::Call;
  using ui::CommandKind;
  using ui::Reply;
  // The page's channel argument is not used: the picture is decoded and drawn by the window itself.
  dispatcher.add_command("celular_conectar", CommandKind::sync,
                         [&phones](const Call& call) -> Reply {
                           auto id = call.string("id");
                           if (!id) return std::unexpected(id.error());
                           auto attach = phones.connect(*id);
                           // No attachment is still a successful reply: the page gets "null" and
                           // has to tell it apart from the attachment's JSON.
                           return attach ? phone_attach_json(*attach) : std::string("null");
                         });
  dispatcher.add_command("celular_fechar", CommandKind::async,
                         [&phones](const Call& call) -> Reply {
                           auto id = call.string("id");
                           if (!id) return std::unexpected(id.error());
                           phones.close(*id);
                           return "null";
                         });
  dispatcher.add_command("celular_fixar", CommandKind::async, [&phones](const Call& call) -> Reply {
    auto on = call.boolean("sim");
    if (!on) return std::unexpected(on.error());
    // Pinning acts on the window named by the call, whereas connecting and closing go by the id
    // the page passes.
    phones.pin(call.window(), *on);
    return "null";
  });
}

}  // namespace tovra::shell
