// The program's entry: the fatal-error hook, the first log line, the single-instance check, the
// peer daemon, then the desktop shell on the main thread. Without a display or a session bus the
// program says so and runs the daemon alone until SIGINT or SIGTERM.
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/sharing.h"
#include "daemon/clipboard_sharing.h"
#include "daemon/options.h"
#include "daemon/start.h"
#include "daemon/x11_input_sharing.h"
#include "desk/desk_host.h"
#include "desk/desk_viewer.h"
#include "desk/link_probe.h"
#include "desk/mirror_session.h"
#include "desk/stream_responder.h"
#include "desk/superhost.h"
#include "input/x11_display.h"
#include "kit/json_write.h"
#include "logic/autostart.h"
#include "logic/shell_text.h"
#include "shell/app_commands.h"
#include "shell/file_dialog.h"
#include "shell/phone_windows.h"
#include "shell/shell.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/panic.h"
#include "transfer/safe_names.h"
#include "ui/dispatcher.h"
#include "ui/event_hub.h"
#include "ui/launch.h"
#include "ui/native_texts.h"
#include "ui/support_bridge.h"
#include "ui/ui_log.h"
#include "ui/update_bridge.h"
#include "update/build_settings.h"
#include "update/install.h"

namespace {

constexpr std::string_view kVersion = "0.4.1";
// How long the end may take to let go of injected input and hand control back.
constexpr std::chrono::milliseconds kInputEndLimit{1000};
constexpr std::string_view kSystemName = "linux";

[[noreturn]] void fail_start(const tovra::Error& error) {
  tovra::flush_log();
  std::string line = fmt::format("o Vantiro não conseguiu iniciar: {}\n", error.chain());
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// The desktop shell's application, registered on the session bus: none (with the line saying why)
// when there is no session bus or no display, and the program then runs without windows.
GtkApplication* register_application() {
  // The bus first: without one the display is never opened, so that a headless daemon keeps no X
  // connection whose loss would end it.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    tovra::status_line(fmt::format(
        "sem barramento de sessão do D-Bus ({}): o Vantiro roda só o serviço, sem janelas nem "
        "bandeja",
        error ? error->message : "?"));
    if (error) g_error_free(error);
    return nullptr;
  }
  g_object_unref(bus);
  if (!gtk_init_check(nullptr, nullptr)) {
    tovra::status_line_str(
        "sem tela gráfica (DISPLAY): o Vantiro roda só o serviço, sem janelas nem bandeja");
    return nullptr;
  }
  GtkApplication* app =
      gtk_application_new(tovra::shell::kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    tovra::status_line(fmt::format(
        "o Vantiro não se registrou no barramento de sessão ({}): roda só o serviço, sem janelas "
        "nem bandeja",
        error ? error->message : "?"));
    if (error) g_error_free(error);
    g_object_unref(app);
    return nullptr;
  }
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts and before any display is opened, the toolkit's included.
  tovra::init_xlib_threads();
  // A desk child (the arguments of one viewed monitor) runs the desk viewer alone.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = tovra::desk::desk_child_main(args)) return *code;
  // The guard of silenced speakers (started by the sound sharing) runs alone too.
  if (auto code = tovra::speaker_guard_main(args)) return *code;
  // "--help" and "--version" answer and end before anything else starts.
  if (auto answer = tovra::shell::command_line_answer(argc, argv, kVersion)) {
    std::fputs(answer->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The program started by an update waits for the one that started it to end, before it takes
  // the single instance or starts a daemon of its own.
  tovra::wait_for_process_exit(args);
  // SIGINT and SIGTERM are blocked first, before the log writer or any daemon thread starts, so
  // every thread inherits the mask and a signal that comes during the start waits until the
  // program takes it: by one thread alone (sigwait) without windows, on the main loop with them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  tovra::install_panic_hook();
  tovra::set_system_error_sink([](std::string_view call, std::string_view text) {
    tovra::debug_line(fmt::format("{}: {}", call, text));
  });
  tovra::set_fatal_cleanup([] { tovra::end_input_sharing(kInputEndLimit); });
  tovra::status_line(fmt::format("Vantiro {} iniciando ({})", kVersion, kSystemName));
  const bool background = tovra::shell::background_start_argument(argc, argv);

  // One instance per session: a second launch hands its request over before it starts a daemon
  // (which would announce the same identity twice) and ends; the running program opens its main
  // window, also for a second launch in the background (start at log-in while it runs).
  GtkApplication* app = register_application();
  if (app && g_application_get_is_remote(G_APPLICATION(app))) {
    tovra::status_line_str("o Vantiro já está aberto: este processo termina");
    g_application_activate(G_APPLICATION(app));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    tovra::flush_log();
    std::_Exit(0);
  }

  auto options = tovra::daemon_options_from_env();
  if (!options) fail_start(options.error());
  tovra::DaemonConfig config;
  config.options = *options;
  tovra::use_x11_input_sharing(config);
  tovra::use_clipboard_sharing(config);
  tovra::use_desk_host(config);
  tovra::use_superhost(config);
  tovra::use_audio_sharing(config, tovra::make_audio_env());
  tovra::use_phone_mirroring(config);
  tovra::use_link_measurement(config);
  tovra::use_stream_responder(config);
  // Once quitting has begun the input route stays as the end left it: no refresh can start
  // capture or a control again.
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  if (auto refresh = config.services.refresh_input_layout) {
    config.services.refresh_input_layout =
        [refresh, quitting](const std::shared_ptr<tovra::DaemonState>& state) {
          if (!quitting->load()) refresh(state);
        };
  }
  auto daemon = tovra::start_daemon(std::nullopt, std::move(config));
  if (!daemon) fail_start(daemon.error());

  if (!app) {
    if (!tovra::is_packaged()) (void)tovra::finish_update(tovra::kProgramVersion);
    // After an update this process ends as on a signal, once the new program has started.
    tovra::set_program_end([quitting] {
      quitting->store(true);
      tovra::end_input_sharing(kInputEndLimit);
      tovra::flush_log();
      std::_Exit(0);
    });
    int signal_number = 0;
    while (sigwait(&ending, &signal_number) != 0) {
    }
    // Nothing injected here stays held, and a computer controlled from here gets its Leave; the
    // daemon's other threads end with the process, and the log is written out.
    quitting->store(true);
    tovra::end_input_sharing(kInputEndLimit);
    tovra::flush_log();
    std::_Exit(0);
  }

  auto shell = std::make_unique<tovra::shell::Shell>(
      app, tovra::shell::ShellConfig{.daemon = *daemon,
                                     .quitting = quitting,
                                     .end_input = [] { tovra::end_input_sharing(kInputEndLimit); },
                                     .background = background});
  tovra::shell::Shell* the_shell = shell.get();
  tovra::set_program_end([the_shell] { the_shell->end_for_restart(); });

  // The commands of the pages: the dispatcher's, with the shell's window commands added; the
  // shell's own "plugin:" calls go to the shell.
  // Every service is given here: the dispatcher refuses to start with one missing.
  tovra::ui::UiServices services;
  services.sound = tovra::make_sound_control();
  services.launcher = tovra::ui::system_launcher();
  services.pick_file = tovra::shell::choose_file;
  services.local_addresses = tovra::ui::local_address_probe;
  services.downloads_dir = [] { return tovra::downloads_dir(); };
  services.last_clip_folder = [state = *daemon]() -> std::optional<std::filesystem::path> {
    auto last = state->last_clip.copy();
    if (!last || !last->folder) return std::nullopt;
    return std::filesystem::path(*last->folder);
  };
  services.run_task = tovra::ui::run_on_new_thread;
  services.send_mirror_control = tovra::desk::send_mirror_control;
  services.autostart_enabled = [] {
    auto on = tovra::shell::autostart_enabled();
    return on && *on;
  };
  services.set_autostart = [](bool on) -> tovra::Result<bool> {
    if (on) {
      std::error_code error;
      auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return std::unexpected(tovra::Error("não sei onde está o programa"));
      if (auto done = tovra::shell::enable_autostart(executable); !done) {
        return std::unexpected(done.error());
      }
    } else if (auto done = tovra::shell::disable_autostart(); !done) {
      return std::unexpected(done.error());
    }
    return tovra::shell::autostart_enabled();
  };
  tovra::ui::use_support_requests(services, *daemon, tovra::SupportSetup{});
  // Updates: the pages' commands reach the watcher through the bridge; installs restart the
  // program, in the background when the watcher installed by itself.
  auto updates = std::make_shared<tovra::ui::UpdateBridge>(
      tovra::ui::program_bridge_hooks([](tovra::ui::InstallStart start) {
        return tovra::install_and_restart(start == tovra::ui::InstallStart::automatic);
      }),
      tovra::ui::build_update_setup());
  services.update = updates;
  std::optional<tovra::ui::Dispatcher> made;
  try {
    made.emplace(*daemon, std::move(services));
  } catch (const std::invalid_argument& missing) {
    fail_start(tovra::Error(missing.what()));
  }
  tovra::ui::Dispatcher& dispatcher = *made;
  tovra::shell::add_app_commands(dispatcher, *the_shell);
  // Mirrored phones: a window each, fed by the mirror sessions' events.
  auto* phones = new tovra::shell::PhoneWindows(
      *the_shell, tovra::shell::program_phone_hooks(dispatcher, *daemon));
  tovra::shell::add_phone_commands(dispatcher, *phones);
  tovra::desk::install_mirror_sink(
      [phones](tovra::desk::PhoneScreenEvent event) { phones->event(std::move(event)); });
  the_shell->set_router([the_shell, &dispatcher](const std::string& command,
                                                 const std::string& window, const std::string& args,
                                                 std::function<void(tovra::shell::Reply)> answer) {
    if (the_shell->shell_call(command, window, args, answer)) return true;
    // A pairing run announces this computer as open to pairing: only while the pairing window is
    // shown, whatever a page asks.
    if (command == "parear_iniciar" && !the_shell->window_visible("parear")) {
      answer({false, "a janela de pareamento não está aberta"});
      return true;
    }
    return dispatcher.invoke(command, window, args, [answer](tovra::ui::Reply reply) {
      answer(reply ? tovra::shell::Reply{true, *reply} : tovra::shell::Reply{false, reply.error()});
    });
  });
  // Page events reach every window (or the one they name) through the shell.
  struct WindowSink : tovra::ui::EventSink {
    explicit WindowSink(tovra::shell::Shell* s) : shell(s) {}
    void emit(std::string_view event, std::string_view payload) override {
      shell->emit(event, payload);
    }
    void emit_to(std::string_view label, std::string_view event,
                 std::string_view payload) override {
      shell->emit_to(label, event, payload);
    }
    tovra::shell::Shell* shell;
  };
  dispatcher.events().add_sink(std::make_shared<WindowSink>(the_shell));
  tovra::ui::EventPump pump(dispatcher.events(), [the_shell](const tovra::UiEvent& event) {
    the_shell->native_action(event);
  });
  {
    auto hooks = tovra::ui::program_watcher_hooks(*daemon);
    hooks.announce = [the_shell, &dispatcher](tovra::ui::UpdateAnnouncement kind,
                                              const std::string& versao) {
      const bool ready = kind == tovra::ui::UpdateAnnouncement::ready;
      std::string payload = "{\"tipo\":";
      tovra::json::write_string(payload, ready ? "pronta" : "disponivel");
      payload += ",\"versao\":";
      tovra::json::write_string(payload, versao);
      payload += '}';
      dispatcher.events().emit("atualizacao", payload);
      std::string title = tovra::ui::i18n_text(ready ? "update_ready" : "new_version");
      std::string body =
          tovra::ui::i18n_text(ready ? "update_ready_body" : "new_version_body", versao);
      tovra::shell::Shell::post_main([the_shell, title, body] { the_shell->notify(title, body); });
    };
    updates->start_watcher(std::move(hooks));
  }

  // A signal ends the program by the same steps as the tray's "sair", on the main loop. Every
  // thread started from here on inherits the blocked mask, and one thread takes the signals with
  // sigwait and hands them to the loop. Some of the web engine's threads set masks of their own,
  // so a signal may also land on a thread that does not block it: the loop's own handler takes it
  // there, in place of the default end without the quit steps.
  auto end_by_signal = [](gpointer data) -> gboolean {
    tovra::ui::log_ui_line_str("interface: sair");
    static_cast<tovra::shell::Shell*>(data)->quit();
  };
  g_unix_signal_add(SIGINT, end_by_signal, the_shell);
  g_unix_signal_add(SIGTERM, end_by_signal, the_shell);
  std::thread([ending, the_shell] {
    int signal_number = 0;
    while (sigwait(&ending, &signal_number) != 0) {
    }
    tovra::shell::Shell::post_main([the_shell] {
      tovra::ui::log_ui_line_str("interface: sair");
      the_shell->quit();
    });
  }).detach();

  struct Started {
    tovra::shell::Shell* shell;
    bool set_up = false;
  };
  auto* started = new Started{the_shell};
  // The first activation is this process's own start; every later one is a second launch.
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Started*>(data);
                     if (!self->set_up) {
                       self->set_up = true;
                       self->shell->setup();
                     } else {
                       self->shell->second_launch();
                     }
                   }),
                   started);
  // Closing windows never ends the program: the hold is never released; only the quit steps end it.
  g_application_hold(G_APPLICATION(app));
  g_application_run(G_APPLICATION(app), 0, nullptr);
  the_shell->quit();
}
