// The clipboard watcher keeps the clipboards of the connected devices in step. Every 400 ms (a
// fixed deadline: arriving items never push local polling back) it looks at the local clipboard;
// a new copy goes out as Clipboard text on every daemon session, or as a clip set sent by a
// thread of its own. It alone writes what arrives from other devices. Nothing copied while
// sharing is off or paused is ever sent, not even later to a phone at its session start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/backend.h"
#include "kit/mpsc.h"
#include "wire/channel.h"

namespace tovra {

class DaemonState;
struct ClipboardArrival;

// Settings.clipboard on and Settings.paused off, read under the settings lock.
bool clipboard_sync_enabled(DaemonState& state);

// What the watcher and the phone pushes share: the digest of the last text the watcher sent or
// applied while sharing was on, the only text a phone may be given at its session start.
struct SharedClipText {
  std::mutex mutex;
  std::optional<std::string> digest;
};

struct ClipboardWatcherOptions {
  std::chrono::milliseconds poll{400};
  std::function<std::unique_ptr<ClipBackend>()> backend = clipboard_backend;
  std::shared_ptr<SharedClipText> shared = std::make_shared<SharedClipText>();
};

// The thread body; ends when every sender of the inbox is gone.
void clipboard_watcher(mpsc::Receiver<ClipboardArrival> inbox, std::shared_ptr<DaemonState> state,
                       const ClipboardWatcherOptions& options);

// Sends a new phone session the clipboard text, when it is the text the watcher last shared
// (1 to 1,048,576 bytes). The session starts it only while sharing is on.
void push_clipboard_to_peer(const std::shared_ptr<SecureChannel>& channel,
                            const ClipboardWatcherOptions& options);

// Sends one copied image or set of files to each listed peer in turn over Clipboard connections;
// the thread body the watcher starts.
void clipboard_sender(std::vector<std::string> peer_ids, ClipContent content, uint64_t generation,
                      std::shared_ptr<DaemonState> state);

}  // namespace tovra
