// The commands whose bodies are the desktop shell's: windows ("abrir", "ajustar_painel",
// "ajustar_janela", "identificar"), quitting ("sair") and start at log-in ("abrir_ao_ligar"). Each
// body runs off the main thread and hands its window work to the shell.
#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace tovra::shell {

// Runs the command when it is one of the shell's and answers it (on a thread of its own); false for
// any other name.
bool run_app_command(Shell& shell, const std::string& command, const std::string& window,
                     const std::string& args_json, std::function<void(Reply)> answer);

}  // namespace tovra::shell
