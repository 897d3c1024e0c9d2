// The commands whose bodies are the desktop shell's: windows ("abrir", "ajustar_painel",
// "ajustar_janela", "identificar") and quitting ("sair"), added to the interface's dispatcher as
// asynchronous commands; their window work is handed to the main thread by the shell.
#pragma once

#include "shell/shell.h"
#include "ui/dispatcher.h"

namespace tovra::shell {

void add_app_commands(ui::Dispatcher& dispatcher, Shell& shell);

class PhoneWindows;
// The phone windows' commands: "celular_conectar" (the phone's record, a key frame asked for),
// "celular_fechar" (the window closed, the mirroring ended) and "celular_fixar" (kept on top).
void add_phone_commands(ui::Dispatcher& dispatcher, PhoneWindows& phones);

}  // namespace tovra::shell
