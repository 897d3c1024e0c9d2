// Input sharing of the program on an X display: the daemon's monitor list and numbers from RandR,
// capture through XInput 2 and injection through XTest. Without DISPLAY the daemon keeps no
// monitor list and starts no capture. Called once, before the daemon starts.
#pragma once

#include "daemon/start.h"

namespace tovra {

// Sets the monitor services, the session arms, the route refresh and the capture's start of
// `config` to input sharing on the X display named by DISPLAY.
void use_x11_input_sharing(DaemonConfig& config);

}  // namespace tovra
