// Reads the desktop's colour preference for the tray icon. Main thread (it waits for the bus).
#pragma once

#include <gio/gio.h>

namespace tovra::shell {

// True when the panels are light: asks the settings portal on `bus` (not started for this, at
// most half a second) and, without an answer, the GNOME interface setting when it is installed.
// Each call asks again; dark when nothing answers.
bool query_light_theme(GDBusConnection* bus);

}  // namespace tovra::shell
