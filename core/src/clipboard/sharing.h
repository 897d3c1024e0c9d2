// Puts clipboard sharing into a daemon configuration: the watcher thread and the push of the
// clipboard to a session when it opens (or answers again), which share what the watcher may give.
#pragma once

#include "clipboard/watcher.h"
#include "daemon/start.h"

namespace tovra {

void use_clipboard_sharing(DaemonConfig& config, ClipboardWatcherOptions options = {});

}  // namespace tovra
