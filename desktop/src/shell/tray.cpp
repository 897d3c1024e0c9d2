/*
 * Shows the program in the desktop's tray by exporting a status item object on the session bus and
 * announcing its bus name to the desktop's watcher service. `create` exports the item, builds the
 * menu and claims the name before it registers, so a host that reads the item back finds it
 * complete. From then on the bus drives the code: property reads and clicks arrive through static
 * callbacks that get the Tray as a raw pointer, and menu choices reach the same handlers by item
 * id. A watcher that comes or goes updates the registered and host flags. The colour scheme is
 * read separately, from the desktop portal and the GTK settings, and picks the glyph's pixels.
 */
#include "shell/tray.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tovra::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus answers introspection and checks incoming calls from this text. Each property declared
// here needs a branch in `on_property` that returns exactly the declared type, so the two must
// change together.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Returns a floating value, which GDBus takes over when it is the answer to a property read.
GVariant* glyph_pixmap(ColourScheme scheme) {
  std::vector<uint8_t> pixels = tray_glyph_pixels(scheme);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // The array copies the bytes, so the vector may go at the end of the function. The `@ay` below
  // then takes this ready-made value instead of building one from arguments.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
  g_variant_builder_add(&builder, "(ii@ay)", kTrayGlyphSide, kTrayGlyphSide, bytes);
  return g_variant_builder_end(&builder);
}

GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the life of the process, since the interface returned is owned by
  // this node.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// The portal's org.freedesktop.appearance color-scheme: ReadOne answers (v) with the value,
// the older Read (v) with the value wrapped once more.
std::optional<uint32_t> portal_colour_scheme(GDBusConnection* bus) {
  // A portal without `ReadOne` answers with an error, and the loop goes on to `Read`. With a limit
  // of 1000 ms for each call, a portal that hangs holds the caller for about two seconds at worst.
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method,
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    if (!reply) {
      // Nobody owns the portal's name, so the second method would fail in the same way and is not
      // tried. The no-auto-start flag keeps the question from launching the portal.
      bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      g_error_free(error);
      if (absent) return std::nullopt;
      continue;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // `g_variant_get` has already taken off the reply's own wrapping. For a scheme of 1, `ReadOne`
    // leaves the number itself and the loop is skipped, while `Read` leaves a variant holding 1
    // and takes one pass. Each pass gets its own reference to the inner value before it drops the
    // outer one.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    // A value of another type leaves this empty, and that ends the search too: the first method
    // that replies decides.
    std::optional<uint32_t> scheme;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      scheme = g_variant_get_uint32(value);
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return scheme;
  }
  return std::nullopt;
}

}  // namespace

// Gathers the hints and leaves the choice to `colour_scheme`. A null bus skips the portal, and
// without default GTK settings the dark preference stays false. The portal calls block, so this
// can hold up the calling thread.
ColourScheme read_colour_scheme(GDBusConnection* bus) {
  SchemeHints hints;
  if (bus) hints.portal = portal_colour_scheme(bus);
  gboolean prefer_dark = FALSE;
  char* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
  }
  std::string theme_name = theme ? theme : "";
  g_free(theme);
  hints.prefer_dark = prefer_dark;
  hints.theme_name = theme_name;
  return colour_scheme(hints);
}

std::unique_ptr<Tray> Tray::create(GDBusConnection* bus, TrayHandlers handlers,
                                   ColourScheme scheme) {
  // The callbacks below keep the bare address of this object. It stays the same when the
  // unique_ptr is moved to the caller, and the destructor withdraws the callbacks.
  std::unique_ptr<Tray> tray(new Tray());
  tray->bus_ = bus;
  tray->scheme_ = scheme;
  tray->handlers_ = std::move(handlers);
  static const GDBusInterfaceVTable vtable{&Tray::on_method, &Tray::on_property, nullptr, {}};
  GError* error = nullptr;
  tray->object_id_ = g_dbus_connection_register_object(bus, kItemPath, item_interface(), &vtable,
                                                       tray.get(), nullptr, &error);
  if (error) g_error_free(error);
  tray->build_menu();
  // The process id keeps the name apart from other programs' items: process 4242 gets
  // `org.kde.StatusNotifierItem-4242-1`.
  tray->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  tray->name_id_ =
      g_bus_own_name_on_connection(bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // A watcher that starts (or starts again) later gets the item then.
  tray->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<Tray*>(data)->register_now();
      },
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        // The registration died with the watcher. Both flags stay false until a watcher appears
        // and `register_now` succeeds again.
        self->registered_ = false;
        self->host_ = false;
      },
      tray.get(), nullptr);
  // The watch reports an already running watcher only once the main loop runs. Registering here as
  // well means the flags are settled when `create` returns; the later repeat just sets them again.
  tray->register_now();
  return tray;
}

Tray::~Tray() {
  // The watch goes first, so no watcher callback can reach a tray that is being destroyed. An id
  // of zero means that step never took effect and has nothing to undo.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_) g_object_unref(menu_server_);
}

// Two blocking calls of up to 2000 ms each: one announces the item, the other asks whether a host
// is there to draw it. The results are kept apart, because a watcher can accept the item while no
// host shows it; then `registered_` is true and `host_` is false.
void Tray::register_now() {
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
      nullptr, &error);
  if (error) {
    g_error_free(error);
    registered_ = false;
    host_ = false;
    return;
  }
  g_variant_unref(result);
  registered_ = true;
  // `error` is still null here, as GLib requires, because the failed case has returned above.
  GVariant* host = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (error) {
    g_error_free(error);
    host_ = false;
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(host, "(v)", &value);
  // The type is checked first because the reply only promises some variant, and
  // `g_variant_get_boolean` accepts nothing but a boolean.
  host_ = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(host);
}

// Builds a whole new item tree from the current texts each time instead of editing the old one. It
// is run by `create` and again by `set_texts`.
void Tray::build_menu() {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  struct Entry {
    const char* id;
    const char* label;
  };
  // The item's id travels as a property of the item, so the handler can tell them apart.
  for (Entry entry : {Entry{"abrir", texts_[0].c_str()}, Entry{"telas", texts_[1].c_str()},
                      Entry{"", ""}, Entry{"sair", texts_[2].c_str()}}) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.id[0] == '\0') {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label);
      // The item owns this copy of the id and frees it with itself, so the handler can read it
      // long after the loop's `entry` is gone.
      g_object_set_data_full(G_OBJECT(item), "vantiro-id", g_strdup(entry.id), g_free);
      g_signal_connect(
          item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer data) {
            auto* self = static_cast<Tray*>(data);
            auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "vantiro-id"));
            if (id && self->handlers_.menu) self->handlers_.menu(id);
          }),
          this);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The parent took its own reference on append, so the one from creation is given back. The
    // same holds for `root` once the server has it.
    g_object_unref(item);
  }
  // One server serves every rebuild, so the menu stays at the path the `Menu` property names and
  // only its root is replaced.
  if (!menu_server_) menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(static_cast<DbusmenuServer*>(menu_server_), root);
  g_object_unref(root);
}

void Tray::set_texts(const std::string& open, const std::string& arrange, const std::string& quit) {
  texts_[0] = open;
  texts_[1] = arrange;
  texts_[2] = quit;
  // The labels were copied into the items when those were built, so new texts show only after a
  // rebuild.
  build_menu();
}

void Tray::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (g_strcmp0(method, "Activate") == 0) {
    int x = 0, y = 0;
    // Read before the reply, since answering gives up the invocation that `parameters` belongs to.
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answered before the handler runs, so the host does not wait for whatever the click sets off.
    // An invocation must be answered exactly once, and the null value stands for an empty result.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->handlers_.activate) self->handlers_.activate(x, y);
    return;
  }
  // The menu is the host's to show (Menu property); the other clicks do nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Tray::on_property(GDBusConnection*, const char*, const char*, const char*,
                            const char* property, GError**, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string("vantiro");
  if (name == "Title") return g_variant_new_string("Vantiro");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") return glyph_pixmap(self->scheme_);
  if (name == "ToolTip") {
    // With no element to infer it from, the empty icon list has to be given its type explicitly.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Vantiro", "");
  }
  // False tells the host that a plain click should come as `Activate` rather than just open the
  // menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

}  // namespace tovra::shell
