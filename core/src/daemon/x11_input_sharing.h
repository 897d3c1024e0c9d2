// Input sharing of the program on an X display: the daemon's monitor list and numbers from RandR,
// capture through XInput 2 and injection through XTest. Without DISPLAY, or in a Wayland session
// (where an X display reaches only the programs that run on X), the daemon keeps no monitor list
// and starts no capture. Called once, before the daemon starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/start.h"

namespace tovra {

// Whether the desktop session is a Wayland one: WAYLAND_DISPLAY set and not empty, or
// XDG_SESSION_TYPE "wayland".
bool wayland_session(const std::optional<std::string>& wayland_display,
                     const std::optional<std::string>& session_type);

// The line logged once when input sharing stays off in a Wayland session.
inline constexpr std::string_view kWaylandLine =
    "compartilhamento de teclado e mouse desligado: ele precisa de uma sessão X11, e esta sessão "
    "é Wayland";

// Sets the monitor services, the session arms, the route refresh and the capture's start of
// `config` to input sharing on the X display named by DISPLAY.
void use_x11_input_sharing(DaemonConfig& config);

// For the program's end (a signal or a fatal error): every key and button injected here for a
// controlling peer is released and no more is injected, control of another computer ends with
// its Leave sent, and input forwarding stops with its thread waited for. Returns within `limit`
// whatever the server or the peers do.
void end_input_sharing(std::chrono::milliseconds limit);

}  // namespace tovra
