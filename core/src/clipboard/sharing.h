// Puts clipboard sharing into a daemon configuration: the watcher thread and the push of the
// shared text to a new phone session, which share what the watcher last sent or applied.
#pragma once

#include "clipboard/watcher.h"
#include "daemon/start.h"

namespace tovra {

void use_clipboard_sharing(DaemonConfig& config, ClipboardWatcherOptions options = {});

}  // namespace tovra
