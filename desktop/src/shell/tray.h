// The tray icon as a StatusNotifierItem on the session bus, with its menu exported through
// dbusmenu: a left click (Activate, with the click's position) toggles the panel, the menu opens
// the main window, its "telas" section, or quits. Main thread only.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "logic/tray_glyph.h"

namespace tovra::shell {

struct TrayHandlers {
  // A left click at (x, y), physical pixels.
  std::function<void(int x, int y)> activate;
  // A menu item chosen by id: "abrir", "telas", "sair".
  std::function<void(const std::string& id)> menu;
};

// The desktop's colour scheme: the portal's appearance setting when a portal answers on `bus`
// (never started for this), else the GTK settings as the user left them. Call before the program
// changes its own GTK settings.
ColourScheme read_colour_scheme(GDBusConnection* bus);

class Tray {
 public:
  // Exports the item and registers it with the watcher. The icon is there only while
  // `registered()` says so; a watcher that appears later gets the item then.
  // The glyph is drawn for the desktop's colour `scheme`.
  static std::unique_ptr<Tray> create(GDBusConnection* bus, TrayHandlers handlers,
                                      ColourScheme scheme);
  ~Tray();

  // Whether a watcher has the item and a tray host runs (the user can see the icon).
  bool shown() const { return registered_ && host_; }

  // Builds the menu anew with these item texts (open, arrange, quit), as when the language changed.
  void set_texts(const std::string& open, const std::string& arrange, const std::string& quit);

  // Checks once, waiting for the answers, whether a watcher with a host is there and registers.
  void register_now();

 private:
  Tray() = default;
  void build_menu();
  std::string texts_[3] = {"Abrir o Vantiro", "Organizar as telas", "Sair do Vantiro"};
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                               const char* property, GError**, gpointer data);

  GDBusConnection* bus_ = nullptr;
  ColourScheme scheme_ = ColourScheme::dark;
  TrayHandlers handlers_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  void* menu_server_ = nullptr;
  bool registered_ = false;
  bool host_ = false;
};

}  // namespace tovra::shell
