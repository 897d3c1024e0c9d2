/*
 * Runs the desktop program's windows and tray on GTK, with the windows kept by label in `windows_`
 * and worked on by the main thread. Calls from other threads get there through on_main, which
 * waits for the work, or post_main, which does not. setup makes the tray and the hidden panel and
 * picks the first window; later open_window_section and place_panel find or build a window, emit
 * events to the pages and then show it. Windows report back through page_closed, page_focus_lost
 * and page_destroyed, and shell_call carries out the window commands the pages send. quit and
 * end_for_restart end the process on the spot, so what must be saved is settled before that.
 */
#include "shell/shell.h"

#include <libnotify/notify.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "kit/env.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "logic/autostart.h"
#include "logic/shell_text.h"
#include "logic/window_geometry.h"
#include "shell/page_context.h"
#include "shell/page_window.h"
#include "shell/tray.h"
#include "state/config_dir.h"
#include "state/log.h"
#include "state/settings.h"
#include "ui/native_texts.h"
#include "ui/ui_log.h"
#include "update/build_settings.h"
#include "update/install.h"
#include "update/prefs.h"

namespace tovra::shell {

namespace {

constexpr auto kIdentifyLife = std::chrono::milliseconds(2500);
// The pause between two steps of the drag chip behind the pointer, about 60 moves a second.
constexpr guint kChipStepMs = 16;
// How long page_focus_lost waits before it looks again at whether the panel is still without
// focus.
constexpr guint kFocusSettleMs = 150;
// The panel window's count of showings (object data), which tells one showing from the next.
constexpr const char* kPanelShowing = "vantiro-painel-mostrado";
// Upper limit for a drag chip whose end is never announced; its timer then removes it anyway.
constexpr auto kChipLife = std::chrono::seconds(120);

// Number of the current drag chip. drag_incoming and drag_incoming_end both raise it, and a chip
// whose own number no longer matches destroys itself at its next step. It is atomic because
// drag_incoming_end raises it on whatever thread calls it.
std::atomic<uint64_t> drag_chip_generation{0};

// The static keeps the thread of the first call for good. The Shell constructor makes a call for
// that purpose, so the Shell has to be constructed on the thread that runs the main loop.
GThread* main_thread() {
  static GThread* thread = g_thread_self();
  return thread;
}

// How long the end waits for the web engine to take the pages' storage writes.
constexpr guint kPageSettleMs = 1500;

// Before the process ends at once, from any thread: the pages' storage writes reach the web
// engine, which saves them after the process has gone. Never longer than about kPageSettleMs,
// also when the main loop is busy.
void settle_pages() {
  if (g_thread_self() == main_thread()) {
    settle_page_storage(kPageSettleMs);
    return;
  }
  // Shared with the posted task, because the wait below may give up first: a task that runs after
  // the 2000 ms (1500 + 500) still needs a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  auto settled = done->get_future();
  Shell::post_main([done] {
    settle_page_storage(kPageSettleMs);
    done->set_value();
  });
  settled.wait_for(std::chrono::milliseconds(kPageSettleMs + 500));
}

// The monitor work area and scale of a window (or the primary monitor), physical pixels.
struct MonitorArea {
  Area work;
  double scale = 1;
};

// GDK gives the work area in its own scaled units, so each value is multiplied by the scale: 1920
// x 1040 at scale 2 becomes 3840 x 2080. A null monitor gives no area.
std::optional<MonitorArea> monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle rect;
  gdk_monitor_get_workarea(monitor, &rect);
  double scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorArea{{rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale},
                     scale};
}

// Gives nothing for a window that is not realized yet, since it has no GdkWindow to ask about;
// callers fall back or go without.
std::optional<MonitorArea> window_monitor(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk) {
    if (auto area = monitor_of(gdk_display_get_monitor_at_window(display, gdk))) return area;
  }
  return std::nullopt;
}

std::optional<MonitorArea> primary_monitor() {
  return monitor_of(gdk_display_get_primary_monitor(gdk_display_get_default()));
}

// Covers the three states a window may be in: hidden, minimised, or open behind others.
void show_and_focus(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

}  // namespace

Shell::Shell(GtkApplication* app, ShellConfig config) : app_(app), config_(std::move(config)) {
  main_thread();
}

Shell::~Shell() = default;

// Runs the work at once when already on the main thread, where posting and waiting would block the
// loop that has to run it. From another thread it waits without a limit, which is what lets the
// work use the caller's locals by reference. A caller must not hold a lock that the main loop may
// want.
void Shell::on_main(const std::function<void()>& work) {
  if (g_thread_self() == main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post_main([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

// Takes the work over on the heap, and the last callback deletes it once it has run. GLib calls
// the function directly when the calling thread already owns the main context, so from inside the
// main loop the work is done before this returns; from other threads it is queued.
void Shell::post_main(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Needs the application registered, since the session bus connection comes from it. Without a bus
// there is no tray, and the last step then opens the main window.
void Shell::setup() {
  notify_init("Vantiro");
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  // The desktop's scheme as the user has it, before the program's own windows ask for dark.
  ColourScheme scheme = read_colour_scheme(bus);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // Remembered so that native_action can tell a changed language from other changes and relabel
  // the tray menu only then.
  menu_language_ = ui::native_language();
  refresh_autostart();
  if (bus) {
    tray_ = Tray::create(bus,
                         TrayHandlers{
                             .activate = [this](int x, int y) { place_panel(x, y, 0, 0); },
                             .menu =
                                 [this](const std::string& id) {
                                   if (id == "abrir") open_window_section("main", std::nullopt);
                                   if (id == "telas") open_window_section("main", "telas");
                                   if (id == "sair") quit();
                                 },
                         },
                         scheme);
    tray_->set_texts(ui::i18n_text_in(menu_language_, "tray_open"),
                     ui::i18n_text_in(menu_language_, "tray_arrange"),
                     ui::i18n_text_in(menu_language_, "tray_quit"));
  }
  // The first start of a newly installed version says so.
  if (!is_packaged()) {
    if (auto version = finish_update(kProgramVersion)) {
      notify(ui::i18n_text("updated"), ui::i18n_text("updated_body", *version));
    }
  }
  // Built ahead and left hidden; a failure here is only reported, because place_panel tries again
  // when the icon is clicked.
  if (!build_page_window("painel")) {
    std::fputs("não consegui criar o painel da bandeja\n", stderr);
  }
  auto first =
      first_window(env_text("VANTIRO_ABRIR"), load_settings().welcomed, config_.background);
  // Without a tray to click, a program with no window could not be reached at all.
  if (!first && !(tray_ && tray_->shown())) {
    ui::log_ui_line_str("interface: sem bandeja do sistema; a janela principal abre no lugar dela");
    first = "main";
  }
  if (first) open_window_section(*first, std::nullopt);
}

// Hands the running executable's real path, read from /proc/self/exe, to the autostart refresh. A
// true result means the entry was rewritten and a false one that nothing was done, which is why
// false logs nothing.
void Shell::refresh_autostart() {
  bool moved = take_moved_marker();
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  auto refreshed = refresh_autostart_after_move(executable, moved);
  if (!refreshed) {
    debug_line(fmt::format("interface: abrir ao ligar: {}", refreshed.error().chain()));
  } else if (*refreshed) {
    debug_line(fmt::format("interface: abrir ao ligar refeito para {}", executable.string()));
  }
}

void Shell::second_launch() { open_window_section("main", std::nullopt); }

PageWindow* Shell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

PageWindow* Shell::add_window(const PageWindowOptions& options) {
  PageWindow* page = create_page_window(*this, options);
  windows_[options.label] = page;
  return page;
}

// Builds a window from the label's spec without showing it; an unknown label gives null. The new
// window takes over the label's entry in `windows_`, so open_window_section and place_panel look
// with find first. The label also becomes the page's fragment, as in "index.html#main".
PageWindow* Shell::build_page_window(const std::string& label) {
  if (!openable_label(label)) return nullptr;
  PageWindowSpec spec = page_window_spec(label);
  PageWindowOptions options;
  options.label = label;
  options.page = "index.html#" + label;
  options.width = static_cast<int>(spec.size.width);
  options.height = static_cast<int>(spec.size.height);
  options.resizable = spec.resizable;
  if (spec.min_size) {
    options.min_width = static_cast<int>(spec.min_size->width);
    options.min_height = static_cast<int>(spec.min_size->height);
  }
  if (spec.panel) {
    options.decorated = false;
    options.skip_taskbar = true;
    options.keep_above = true;
  }
  PageWindow* page = create_page_window(*this, options);
  windows_[label] = page;
  if (spec.centred) gtk_window_set_position(page->window, GTK_WIN_POS_CENTER);
  if (label == "main") {
    // Realizing creates the GdkWindow, without which window_monitor cannot name a monitor. The
    // size is then fitted before the window is first seen.
    gtk_widget_realize(GTK_WIDGET(page->window));
    auto area = window_monitor(page->window);
    if (!area) area = primary_monitor();
    if (area) {
      if (auto size = fit_main_window(area->work.width, area->work.height, area->scale)) {
        gtk_window_resize(page->window, static_cast<int>(size->width),
                          static_cast<int>(size->height));
        // Asked for again because the size has changed since the window was placed by its spec.
        gtk_window_set_position(page->window, GTK_WIN_POS_CENTER);
      }
    }
  }
  return page;
}

// Callable from other threads, and returns once the window is shown. The events go out before the
// showing, the section first.
void Shell::open_window_section(const std::string& label,
                                const std::optional<std::string>& section) {
  on_main([&] {
    PageWindow* page = find(label);
    if (!page) page = build_page_window(label);
    if (!page) {
      std::fputs(
          fmt::format("não consegui abrir a janela {}: janela desconhecida\n", label).c_str(),
          stderr);
      return;
    }
    // The section is put between quotes by hand, so a name holding a quote or a backslash, which
    // would break the JSON, is sent as an empty string. "telas" goes out as "\"telas\"".
    if (section)
      emit("secao", fmt::format("\"{}\"", section->find('"') == std::string::npos &&
                                                  section->find('\\') == std::string::npos
                                              ? *section
                                              : std::string()));
    // The label tells each page which window is shown.
    std::string shown;
    json::write_string(shown, label);
    emit("abriu", shown);
    show_and_focus(page->window);
    ui::log_ui_line(fmt::format("interface: janela {} aberta", label));
    // Opening another window puts the panel away; opening the panel itself must not.
    if (label != "painel") {
      if (PageWindow* panel = find("painel")) gtk_widget_hide(GTK_WIDGET(panel->window));
    }
  });
}

// Works as a toggle: a visible panel is hidden and nothing else happens. The rectangle is the
// icon's, in physical pixels; the tray's click passes a point with zero width and height.
void Shell::place_panel(double x, double y, double width, double height) {
  on_main([&] {
    PageWindow* panel = find("painel");
    if (!panel) panel = build_page_window("painel");
    if (!panel) return;
    if (gtk_widget_get_visible(GTK_WIDGET(panel->window))) {
      debug_line("interface: painel escondido pelo ícone");
      gtk_widget_hide(GTK_WIDGET(panel->window));
      return;
    }
    // Kept so that adjust_panel can place the panel again beside the same icon when its height
    // changes.
    panel_icon_ = {x, y, width, height};
    move_panel(panel);
    // Missing data reads as 0, so the first showing is number 1. The count goes up before the
    // panel is shown, so a focus check left over from an earlier showing no longer matches.
    auto showing = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(panel->window), kPanelShowing));
    g_object_set_data(G_OBJECT(panel->window), kPanelShowing, GUINT_TO_POINTER(showing + 1));
    emit("abriu", "\"painel\"");
    gtk_widget_show(GTK_WIDGET(panel->window));
    gtk_window_present(panel->window);
  });
}

// Computes in physical pixels and converts at the edges: GTK sizes are multiplied by the scale,
// and points given to GDK and GTK are divided by it. At scale 2 a panel 356 x 560 counts as 712 x
// 1120, and an icon at x 3000 is looked up at 1500.
void Shell::move_panel(PageWindow* panel) {
  GdkDisplay* display = gdk_display_get_default();
  double scale = gtk_widget_get_scale_factor(GTK_WIDGET(panel->window));
  // The height the page asked for, which a hidden window does not report as its size yet.
  int w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(panel->window), &w, &h);
  // A size request that was never set reads as -1, so the window's own size is taken for both
  // values; if that is missing too, 356 x 560 stands in.
  if (w <= 0 || h <= 0) gtk_window_get_size(panel->window, &w, &h);
  double panel_w = w > 0 ? w * scale : 356 * scale;
  double panel_h = h > 0 ? h * scale : 560 * scale;
  const Area& icon = panel_icon_;
  auto area = monitor_of(gdk_display_get_monitor_at_point(display, static_cast<int>(icon.x / scale),
                                                          static_cast<int>(icon.y / scale)));
  // An icon point that leads to no monitor falls back to the primary one, and with no primary
  // either to a plain 1920 x 1080 area.
  if (!area) area = primary_monitor();
  Area work = area ? area->work : Area{0, 0, 1920, 1080};
  PixelPoint at = panel_position(icon, panel_w, panel_h, work, scale);
  gtk_window_move(panel->window, static_cast<int>(at.x / scale), static_cast<int>(at.y / scale));
  debug_line(fmt::format("interface: painel em {},{} com {} de altura", at.x, at.y,
                         static_cast<int>(panel_h)));
}

// Only the panel's own page may set its height; the width stays 356. The size request matters even
// while the panel is hidden, because move_panel reads it to place the next showing.
void Shell::adjust_panel(const std::string& caller, double height) {
  if (caller != "painel") return;
  on_main([&] {
    if (PageWindow* panel = find("painel")) {
      int h = static_cast<int>(panel_height(height));
      gtk_widget_set_size_request(GTK_WIDGET(panel->window), 356, h);
      gtk_window_resize(panel->window, 356, h);
      // A shown panel that changes height stays whole beside its icon.
      if (gtk_widget_get_visible(GTK_WIDGET(panel->window))) move_panel(panel);
    }
  });
}

// The counterpart of adjust_panel for the other windows. The current size goes into grown_window
// in physical pixels along with the scale, and the result is given to GTK as it comes. No result
// leaves the window as it is.
void Shell::adjust_window(const std::string& caller, double height) {
  if (caller == "painel") return;
  on_main([&] {
    PageWindow* page = find(caller);
    if (!page) return;
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(page->window));
    int w = 0, h = 0;
    gtk_window_get_size(page->window, &w, &h);
    auto area = window_monitor(page->window);
    std::optional<double> work_height;
    if (area) work_height = area->work.height;
    if (auto size = grown_window(height, w * scale, h * scale, scale, work_height)) {
      int new_w = static_cast<int>(size->width), new_h = static_cast<int>(size->height);
      // GTK sizes a window that cannot be resized from its request, so resizing alone would not
      // change it. A resizable one gets no request, which would act as a minimum and stop the user
      // from making it smaller.
      if (!gtk_window_get_resizable(page->window)) {
        gtk_widget_set_size_request(GTK_WIDGET(page->window), new_w, new_h);
      }
      gtk_window_resize(page->window, new_w, new_h);
    }
  });
}

// Shows a numbered window on each monitor in the list for 2.5 seconds. A number that is still on
// screen is skipped and does not count towards the limit, which covers the windows made by this
// call.
void Shell::identify(const std::vector<MonitorTag>& tags) {
  on_main([&] {
    size_t shown = 0;
    for (const auto& tag : tags) {
      std::string label = identify_label(tag.n);
      if (find(label)) continue;
      if (shown == kMaxIdentifyWindows) break;
      PageWindowOptions options;
      options.label = label;
      options.page = "index.html#" + label;
      options.width = options.height = 220;
      options.decorated = false;
      options.skip_taskbar = true;
      options.keep_above = true;
      options.transparent = true;
      options.focus_on_show = false;
      options.tracked = false;
      PageWindow* page = create_page_window(*this, options);
      windows_[label] = page;
      ++shown;
      double scale = gtk_widget_get_scale_factor(GTK_WIDGET(page->window));
      PixelPoint at = identify_position(tag.x, tag.y, tag.w, tag.h, scale);
      gtk_window_move(page->window, static_cast<int>(at.x / scale), static_cast<int>(at.y / scale));
      gtk_widget_show(GTK_WIDGET(page->window));
      // The timer destroys this window only: a weak pointer tells when it is gone already.
      auto** weak = new GtkWindow*(page->window);
      // The cell lives on the heap because it has to outlast this call: GLib writes null into it
      // when the window goes away, and the timer reads it later.
      g_object_add_weak_pointer(G_OBJECT(page->window), reinterpret_cast<gpointer*>(weak));
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(kIdentifyLife.count()),
          +[](gpointer data) -> gboolean {
            auto** window = static_cast<GtkWindow**>(data);
            if (*window) gtk_widget_destroy(GTK_WIDGET(*window));
            return G_SOURCE_REMOVE;
          },
          weak,
          +[](gpointer data) {
            auto** window = static_cast<GtkWindow**>(data);
            // After the timer's own destroy the cell is already null. If the window still lives,
            // the registration must be withdrawn first, or GLib would later write into freed
            // memory.
            if (*window) {
              g_object_remove_weak_pointer(G_OBJECT(*window), reinterpret_cast<gpointer*>(window));
            }
            delete window;
          });
    }
  });
}

// Sends to every window in `windows_`, hidden ones included. The payload must already be JSON
// text.
void Shell::emit(std::string_view event, std::string_view payload) {
  // The pairing's steps (with its code) for whoever follows the program closely; never the "tovra"
  // events, which carry the log's own lines.
  if (event == "pareamento") debug_line(fmt::format("interface: pareamento {}", payload));
  // The views may point at text that is gone by the time the main loop gets here, so the task
  // carries its own copies.
  post_main([this, event = std::string(event), payload = std::string(payload)] {
    for (auto& [label, page] : windows_) emit_to_window(*page, event, payload);
  });
}

// Like emit, but for one window. The label is looked up when the task runs, and an event for a
// window that is gone by then is dropped.
void Shell::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  post_main([this, label = std::string(label), event = std::string(event),
             payload = std::string(payload)] {
    if (PageWindow* page = find(label)) emit_to_window(*page, event, payload);
  });
}

// Returns before the notification is shown when called off the main thread, and a failed showing
// is ignored.
void Shell::notify(const std::string& title, const std::string& body) {
  post_main([title, body] {
    NotifyNotification* note = notify_notification_new(notification_text(title).c_str(),
                                                       notification_text(body).c_str(), nullptr);
    notify_notification_set_hint_string(note, "desktop-entry", kApplicationId);
    notify_notification_show(note, nullptr);
    g_object_unref(note);
  });
}

// Does not return. _Exit skips destructors and exit handlers, so the page storage and the log are
// written out by hand first, the log last to take in lines from the steps before it.
void Shell::quit() {
  config_.quitting->exchange(true);
  if (config_.end_input) config_.end_input();
  settle_pages();
  flush_log();
  std::_Exit(0);
}

void Shell::end_for_restart() {
  config_.quitting->exchange(true);
  if (config_.end_input) config_.end_input();
  settle_pages();
  // The name goes before the process does: the bus has handled the release when the answer comes,
  // so the new program, which starts once this process has ended, always finds it free.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  const char* name = g_application_get_application_id(G_APPLICATION(app_));
  if (bus && name) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    // A null answer, from an error or after 2000 ms, does not hold up the end.
    if (answer) g_variant_unref(answer);
  }
  flush_log();
  std::_Exit(0);
}

// Waits for the main thread; an unknown label counts as not visible.
bool Shell::window_visible(const std::string& label) {
  bool visible = false;
  on_main([&] {
    PageWindow* page = find(label);
    visible = page && gtk_widget_get_visible(GTK_WIDGET(page->window));
  });
  return visible;
}

// Closing the pairing window cancels the pairing through the router, with the reply ignored.
// Closing the main window may bring the notice that the program is still running.
void Shell::page_closed(PageWindow& window) {
  if (window.label == "parear" && router_) {
    router_("parear_cancelar", "parear", "{}", [](Reply) {});
  }
  if (window.label == "main") close_notice();
}

// Tells the user once that the program goes on without its window. The marker file in the config
// directory is what makes it once: if it cannot be written, the notice comes again at the next
// close.
void Shell::close_notice() {
  auto path = config_dir() / "aviso-bandeja-visto";
  std::error_code error;
  if (std::filesystem::exists(path, error)) return;
  {
    // The inner block closes the file, and so writes it out, before the notice is sent.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "1";
  }
  notify(ui::i18n_text("still_on"), ui::i18n_text("still_on_win"));
}

void Shell::page_focus_lost(PageWindow& window) {
  if (window.label != "painel") return;
  // A focus that only passes through another window and comes back (a window being mapped, the
  // pointer crossing with no window manager) is not the user leaving the panel: it is checked
  // again once the loop has settled. The check belongs to this showing of the panel: one that
  // was hidden and shown again meanwhile (two quick clicks on the icon) is left alone.
  struct Check {
    // Holds a reference, so the pointer stays valid even if the panel is destroyed during the
    // wait; the timer gives it back.
    GtkWindow* panel;
    gpointer showing;
  };
  // Takes the showing count as it is now. If the panel is hidden and shown again within 150 ms,
  // the count goes from 3 to 4, say, and the timer leaves the new showing alone.
  auto* check = new Check{GTK_WINDOW(g_object_ref(window.window)),
                          g_object_get_data(G_OBJECT(window.window), kPanelShowing)};
  g_timeout_add(
      kFocusSettleMs,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Check> check(static_cast<Check*>(data));
        GtkWindow* panel = check->panel;
        if (gtk_widget_get_visible(GTK_WIDGET(panel)) && !gtk_window_is_active(panel) &&
            g_object_get_data(G_OBJECT(panel), kPanelShowing) == check->showing) {
          debug_line("interface: painel escondido ao perder o foco");
          gtk_widget_hide(GTK_WIDGET(panel));
        }
        g_object_unref(panel);
        return G_SOURCE_REMOVE;
      },
      check);
}

// Compares the pointer as well as the label: when a newer window has taken the label, the end of
// the older one must not remove its entry.
void Shell::page_destroyed(PageWindow& window) {
  auto it = windows_.find(window.label);
  if (it != windows_.end() && it->second == &window) windows_.erase(it);
}

// Makes the chip that follows the pointer while a drag comes in. There is one at a time, so an
// earlier chip is destroyed first and its label freed.
void Shell::drag_incoming(uint64_t count, const std::string& first) {
  on_main([&] {
    if (PageWindow* old = find("arrasto")) gtk_widget_destroy(GTK_WIDGET(old->window));
    PageWindowOptions options;
    options.label = "arrasto";
    options.page = drag_chip_page(count, first);
    options.width = 240;
    options.height = 56;
    options.decorated = false;
    options.skip_taskbar = true;
    options.keep_above = true;
    options.transparent = true;
    options.focus_on_show = false;
    options.tracked = false;
    PageWindow* chip = create_page_window(*this, options);
    windows_["arrasto"] = chip;
    // The input shape is set on the GdkWindow, which exists only after realizing, and it has to be
    // in place before the chip can appear under the pointer.
    gtk_widget_realize(GTK_WIDGET(chip->window));
    // Clicks and moves pass through the chip to the window below it.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gtk_widget_get_window(GTK_WIDGET(chip->window)), empty, 0,
                                          0);
    cairo_region_destroy(empty);
    // Raising the number also retires an earlier chip's timer. If this chip is number 5,
    // drag_incoming_end makes the count 6, and the next step, about 16 ms later, finds 6 against 5
    // and destroys the chip.
    uint64_t generation = ++drag_chip_generation;
    struct Follower {
      GtkWindow* window;  // weak: cleared when the chip is destroyed by anyone
      uint64_t generation;
      std::chrono::steady_clock::time_point start;
      bool shown = false;
    };
    auto* follower = new Follower{chip->window, generation, std::chrono::steady_clock::now()};
    // GLib keeps the address of this field, so the Follower has to stay where it is until the
    // registration is withdrawn or the window is gone.
    g_object_add_weak_pointer(G_OBJECT(chip->window),
                              reinterpret_cast<gpointer*>(&follower->window));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kChipStepMs,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Follower*>(data);
          if (!self->window) return G_SOURCE_REMOVE;
          bool over = drag_chip_generation.load() != self->generation ||
                      std::chrono::steady_clock::now() - self->start >= kChipLife;
          if (over) {
            // Its own chip only: a newer chip has a window of its own.
            gtk_widget_destroy(GTK_WIDGET(self->window));
            return G_SOURCE_REMOVE;
          }
          GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
          int x = 0, y = 0;
          gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
          // Kept 18 units right of and below the pointer: at 400, 300 the chip goes to 418, 318.
          gtk_window_move(self->window, x + 18, y + 18);
          // Shown only after the first move, so it never flashes up in a default place. A drag
          // that ends before the first step shows no chip at all.
          if (!self->shown) {
            gtk_widget_show(GTK_WIDGET(self->window));
            self->shown = true;
          }
          return G_SOURCE_CONTINUE;
        },
        follower,
        +[](gpointer data) {
          auto* self = static_cast<Follower*>(data);
          if (self->window) {
            g_object_remove_weak_pointer(G_OBJECT(self->window),
                                         reinterpret_cast<gpointer*>(&self->window));
          }
          delete self;
        });
  });
}

// Touches no window, so it needs no hop to the main thread; the chip's timer notices the new
// number and does the rest.
void Shell::drag_incoming_end() { ++drag_chip_generation; }

// Turns some of the program's events into desktop effects and ignores the rest.
void Shell::native_action(const UiEvent& event) {
  if (const auto* file = std::get_if<ui_event::FileReceived>(&event)) {
    notify(ui::i18n_text("arrived_from", file->from), file_name_of(file->path));
  } else if (const auto* drag = std::get_if<ui_event::DragIncoming>(&event)) {
    drag_incoming(drag->count, drag->first);
  } else if (std::holds_alternative<ui_event::DragIncomingEnd>(event)) {
    drag_incoming_end();
  } else if (std::holds_alternative<ui_event::Changed>(event)) {
    int language = ui::native_language();
    // The comparison is made on the main thread, where `menu_language_` and the tray are used, so
    // two changes in quick succession are handled one after the other.
    post_main([this, language] {
      if (language == menu_language_ || !tray_) return;
      menu_language_ = language;
      tray_->set_texts(ui::i18n_text_in(language, "tray_open"),
                       ui::i18n_text_in(language, "tray_arrange"),
                       ui::i18n_text_in(language, "tray_quit"));
    });
  }
}

// False means the command is not a "plugin:" one and `answer` will not be called. True means it is
// called once, on the main thread, with a result or an error, possibly after this has returned.
bool Shell::shell_call(const std::string& command, const std::string& window,
                       const std::string& args_json, std::function<void(Reply)> answer) {
  if (!command.starts_with("plugin:")) return false;
  post_main([this, command, window, args_json, answer = std::move(answer)] {
    PageWindow* page = find(window);
    if (!page) {
      answer({false, "janela desconhecida"});
      return;
    }
    if (command == "plugin:window|hide") {
      gtk_widget_hide(GTK_WIDGET(page->window));
    } else if (command == "plugin:window|start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      // The move is handed to the window manager as if the left button were held at the pointer's
      // present place, so the page need not send coordinates.
      gtk_window_begin_move_drag(page->window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    } else if (command == "plugin:window|toggle_maximize") {
      if (gtk_window_is_maximized(page->window)) {
        gtk_window_unmaximize(page->window);
      } else {
        gtk_window_maximize(page->window);
      }
    } else if (command == "plugin:dialog|message") {
      // Arguments that do not parse, or that hold no text member "message", give a dialog with
      // empty text; if the name is repeated, the last one counts.
      auto args = json::parse_document(args_json);
      std::string text;
      if (args && args->kind == json::Kind::object) {
        for (const auto& member : args->members) {
          if (member.name == "message" && member.value.kind == json::Kind::string) {
            text = member.value.text;
          }
        }
      }
      // The text goes in through "%s", so a percent sign in a page's message is not read as a
      // format.
      GtkWidget* dialog =
          gtk_message_dialog_new(page->window, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                 GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Vantiro");
      // Runs a nested main loop until the user answers, so other events and posted work go on
      // meanwhile and windows may change. That is why `page` is not used after it. Closing the
      // dialog counts as "false".
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      answer({true, response == GTK_RESPONSE_OK ? "true" : "false"});
      return;
    } else {
      answer({false, "Command " + command + " not found"});
      return;
    }
    answer({true, "null"});
  });
  return true;
}

}  // namespace tovra::shell
