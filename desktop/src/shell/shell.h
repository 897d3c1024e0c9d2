// The desktop shell: the GTK application with its page windows (web views on the "vantiro" scheme),
// the tray icon, notifications, the page events and the quit steps. Every member runs on the GTK
// main thread unless it says otherwise; `on_main` brings work there from any thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logic/window_geometry.h"
#include "state/event_bus.h"

namespace tovra {
class DaemonState;
}

namespace tovra::shell {

// The name by which the program knows itself to the desktop: its session-bus name (one instance per
// session) and the desktop entry its notifications point at.
inline constexpr const char* kApplicationId = "io.vantiro.app";

class Tray;
struct PageWindow;
struct PageWindowOptions;

// A call from a page, routed to whoever answers commands. `answer` takes the reply (a JSON text, or
// an error text) and may be called from any thread, once. False when the name is no command.
using Reply = std::pair<bool, std::string>;  // {ok, json-or-error}
using CommandRouter =
    std::function<bool(const std::string& command, const std::string& window,
                       const std::string& args_json, std::function<void(Reply)> answer)>;

struct ShellConfig {
  std::shared_ptr<DaemonState> daemon;
  // Set once by the quit steps, never cleared; the daemon's input-route refresh reads it.
  std::shared_ptr<std::atomic<bool>> quitting;
  // Ends input sharing for the exit: injected input released, a controlled computer gets Leave.
  std::function<void()> end_input;
  bool background = false;
};

class Shell {
 public:
  Shell(GtkApplication* app, ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs `work` on the main thread: now when called there, otherwise handed to the main loop and
  // waited for.
  static void on_main(const std::function<void()>& work);
  // Hands `work` to the main loop without waiting (any thread).
  static void post_main(std::function<void()> work);

  // The set-up of the first start: tray (or the main window when no tray host is there),
  // notifications, the hidden panel and the first window.
  void setup();
  // A second launch in the foreground: the main window comes up.
  void second_launch();

  void set_router(CommandRouter router) { router_ = std::move(router); }
  const CommandRouter& router() const { return router_; }

  // The window with the label, built when there is none and the label may be opened; then "secao"
  // (with a section) and "abriu" (with the label, so that each page knows whether it is the one
  // shown) go to every page, the window is shown and focused, the panel is hidden (unless it is
  // the panel being opened).
  void open_window_section(const std::string& label, const std::optional<std::string>& section);
  // Toggles the tray panel next to the icon's rectangle (physical pixels).
  void place_panel(double x, double y, double width, double height);
  // The panel's height, asked for by the panel's own page.
  void adjust_panel(const std::string& caller, double height);
  // Grows the calling window for its page.
  void adjust_window(const std::string& caller, double height);
  // One numbered square centred on each monitor for 2.5 s.
  struct MonitorTag {
    double x, y, w, h;
    uint32_t n;
  };
  void identify(const std::vector<MonitorTag>& tags);

  // Page events: to every window, or to one by label. Any thread.
  void emit(std::string_view event, std::string_view payload);
  void emit_to(std::string_view label, std::string_view event, std::string_view payload);

  // A desktop notification: the title as plain text, the body escaped for the server's markup.
  // Any thread.
  void notify(const std::string& title, const std::string& body);

  // The quit steps: the flag, input sharing ended (Leave sent), the log written out, exit code 0.
  // Any thread; does not return.
  [[noreturn]] void quit();
  // The end before the new program of an update runs: the quit steps, with the single instance
  // released on the bus before the process ends. Any thread; does not return.
  [[noreturn]] void end_for_restart();

  // Builds a page window (hidden) and keeps it by its label, so that page events reach it; the
  // phone windows are built this way. Main thread only.
  PageWindow* add_window(const PageWindowOptions& options);

  // Whether the window exists and is visible (tests and the tray).
  bool window_visible(const std::string& label);

  GtkApplication* app() const { return app_; }

  // Called by the page windows.
  void page_closed(PageWindow& window);
  void page_focus_lost(PageWindow& window);
  void page_destroyed(PageWindow& window);

  // The incoming-drag chip: a new one for a drag that comes in, the end of the drag closes it.
  void drag_incoming(uint64_t count, const std::string& first);
  void drag_incoming_end();

  // The shell's own page calls ("plugin:window|hide", "plugin:window|start_dragging",
  // "plugin:window|toggle_maximize", "plugin:dialog|message"): false for any other name.
  bool shell_call(const std::string& command, const std::string& window,
                  const std::string& args_json, std::function<void(Reply)> answer);

  // What an event of the daemon does natively before the pages get it: a notification for a
  // received file, the drag chip, the tray menu in a new language. Any thread.
  void native_action(const UiEvent& event);

 private:
  PageWindow* find(const std::string& label);
  PageWindow* build_page_window(const std::string& label);
  void close_notice();
  // Puts the panel next to the icon it was last opened from, at the height its page asked for.
  void move_panel(PageWindow* panel);
  // Start at log-in follows the program to where it is now, when it was on.
  void refresh_autostart();

  GtkApplication* app_;
  ShellConfig config_;
  CommandRouter router_;
  // The windows by label; each window owns its PageWindow, and leaves the map when destroyed.
  std::map<std::string, PageWindow*, std::less<>> windows_;
  std::unique_ptr<Tray> tray_;
  // The icon's rectangle (physical) the panel was last opened from.
  Area panel_icon_;
  int menu_language_ = -1;
};

}  // namespace tovra::shell
