// The support requests of the help page for a running daemon: the ticket body the page shows
// before sending, and the request itself. What is shown is what is sent: the log excerpt of a
// preview is kept and goes out with the next request that asks for the log. Any thread.
#pragma once

#include <memory>

#include "ui/services.h"
#include "update/support.h"

namespace tovra {
class DaemonState;
}

namespace tovra::ui {

// The request the support side takes from a page's Pedido.
SupportRequest support_request(const Pedido& pedido);

// Sets `services.preview_support` and `services.send_support` to requests that go to
// `setup.endpoint`, with a log excerpt from which the daemon's own id, its name and the names of
// its paired and seen devices are hidden; `services.support_service` says whether there is an
// endpoint at all.
void use_support_requests(UiServices& services, std::shared_ptr<DaemonState> daemon,
                          SupportSetup setup);

}  // namespace tovra::ui
