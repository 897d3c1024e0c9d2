#!/usr/bin/python3
"""A stand-in desktop for the shell's tests, on the session bus of the test.

  tray_host.py serve DIR      a StatusNotifierWatcher with a host (unless --no-host) and a
                              notification server; it writes DIR/items (one registered item a
                              line), DIR/notes (one notification a line: summary TAB body) and
                              DIR/note-entries (each notification's desktop entry, one a line)
  tray_host.py files DIR      a file manager on the bus whose ShowItems writes DIR/shown (one URI
                              a line); DIR/files-ready once it owns its name
  tray_host.py click          a left click on the registered item (Activate with a position)
  tray_host.py menu LABEL     chooses the item of the item's menu whose label is LABEL
  tray_host.py labels         prints the labels of the item's menu, one a line
  tray_host.py shot FILE      a PNG of the whole screen of DISPLAY
  tray_host.py region X Y W H the SHA-256 of the pixels of that part of the screen
  tray_host.py close WINDOW   asks the window (X id) to close, as a window manager's close button
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>"""
NOTES_XML = """<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
 </interface>
</node>"""


FILES_XML = """<node>
 <interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
 </interface>
</node>"""


def serve(folder, host):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []
    counter = [0]

    def watcher_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            name = service if service.startswith(":") or "." in service else sender
            items.append(name)
            with open(os.path.join(folder, "items"), "a") as f:
                f.write(name + "\n")
        invocation.return_value(None)

    def watcher_prop(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", host)
        return GLib.Variant("i", 0)

    def notes_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            args = params.unpack()
            counter[0] += 1
            with open(os.path.join(folder, "notes"), "a") as f:
                f.write(args[3].replace("\n", " ") + "\t" + args[4].replace("\n", " ") + "\n")
            with open(os.path.join(folder, "note-entries"), "a") as f:
                f.write(str(args[6].get("desktop-entry", "")) + "\n")
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("teste", "teste", "1", "1.2")))
        else:
            invocation.return_value(None)

    objects = [(WATCHER_XML, "/StatusNotifierWatcher", watcher_call, watcher_prop),
               (NOTES_XML, "/org/freedesktop/Notifications", notes_call, None)]
    names = [WATCHER, "org.freedesktop.Notifications"]
    for xml, path, call, prop in objects:
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        bus.register_object(path, info, call, prop, None)
    loop = GLib.MainLoop()
    owned = []

    def got(*_):
        owned.append(1)
        if len(owned) == len(names):
            open(os.path.join(folder, "ready"), "w").close()

    for name in names:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, got, None)
    loop.run()


def files(folder):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def files_call(conn, sender, path, iface, method, params, invocation):
        if method == "ShowItems":
            with open(os.path.join(folder, "shown"), "a") as f:
                for uri in params.unpack()[0]:
                    f.write(uri + "\n")
        invocation.return_value(None)

    info = Gio.DBusNodeInfo.new_for_xml(FILES_XML).interfaces[0]
    bus.register_object("/org/freedesktop/FileManager1", info, files_call, None, None)
    Gio.bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
        lambda *_: open(os.path.join(folder, "files-ready"), "w").close(), None)
    GLib.MainLoop().run()


def item_name(bus):
    value = bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                          "Get", GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                          None, Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
    if not value:
        sys.exit("nenhum ícone registrado")
    return value[-1]


def menu_entries(bus, name):
    menu = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                         Gio.DBusCallFlags.NONE, 2000, None).unpack()[0]
    layout = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                           2000, None).unpack()[1]
    entries = []
    for child in layout[2]:
        ident, props, _ = child
        entries.append((ident, props.get("label", "")))
    return menu, entries


def close_window(window):
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("sem DISPLAY")

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]

    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)


def main():
    command = sys.argv[1]
    if command == "close":
        close_window(int(sys.argv[2], 0))
        return
    if command == "region":
        import hashlib
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
        print(hashlib.sha256(pixbuf.get_pixels()).hexdigest())
        return
    if command == "shot":
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        root = Gdk.get_default_root_window()
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        pixbuf.savev(sys.argv[2], "png", [], [])
        return
    if command == "files":
        files(sys.argv[2])
        return
    if command == "serve":
        host = "--no-host" not in sys.argv
        serve(sys.argv[2], host)
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name = item_name(bus)
    if command == "click":
        bus.call_sync(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                      GLib.Variant("(ii)", (1800, 1060)), None, Gio.DBusCallFlags.NONE, 2000, None)
    elif command == "labels":
        for _, label in menu_entries(bus, name)[1]:
            print(label)
    elif command == "menu":
        menu, entries = menu_entries(bus, name)
        for ident, label in entries:
            if label == sys.argv[2]:
                bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)),
                              None, Gio.DBusCallFlags.NONE, 2000, None)
                return
        sys.exit("sem o item " + sys.argv[2])


if __name__ == "__main__":
    main()
