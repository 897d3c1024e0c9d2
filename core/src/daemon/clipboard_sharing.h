// Clipboard sharing in the daemon: the watcher thread, the push of the clipboard to a session when
// it opens (or answers again), and the threads that send a copied image or files.
//
// The clipboard watcher keeps the clipboards of the connected devices in step. Every 400 ms (a
// fixed deadline: arriving items never push local polling back) it looks at the local clipboard;
// a new copy goes out as Clipboard text on every daemon session, counted where the other system
// acknowledged it, or as a clip set sent by a thread of its own. It alone writes what arrives
// from other devices. A computer that missed a copy (not connected, or its connection silent or
// lost before its system took the text) is given the clipboard when its session opens or answers
// again; a phone is given the current text when its session opens. Nothing copied while sharing
// is off or paused is ever sent, not even later.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/backend.h"
#include "daemon/start.h"
#include "kit/mpsc.h"
#include "wire/channel.h"

namespace tovra {

class DaemonState;
struct ClipboardArrival;

// Settings.clipboard on and Settings.paused off, read under the settings lock.
bool clipboard_sync_enabled(DaemonState& state);

// What the watcher and the session pushes share.
struct SharedClipText {
  std::mutex mutex;
  // The digest of the contents a session may be given: the last local copy the watcher saw while
  // sharing was on (or found at its start with sharing on), or the last contents it applied; none
  // after a copy made while sharing was off or paused.
  std::optional<std::string> digest;
  // By computer id: the digest of the last contents known to be there, because they came from it
  // or because its system acknowledged them.
  std::map<std::string, std::string> delivered;
};

struct ClipboardWatcherOptions {
  std::chrono::milliseconds poll{400};
  std::function<std::unique_ptr<ClipBackend>()> backend = clipboard_backend;
  std::shared_ptr<SharedClipText> shared = std::make_shared<SharedClipText>();
};

// The thread body; ends when every sender of the inbox is gone.
void clipboard_watcher(mpsc::Receiver<ClipboardArrival> inbox, std::shared_ptr<DaemonState> state,
                       const ClipboardWatcherOptions& options);

// Gives a session the clipboard when it is what the watcher may share (SharedClipText::digest).
// A phone gets it when it is text (1 to 1,048,576 bytes). A computer gets it only when it is not
// what the computer is known to hold: text on the session, an image or files as a clip set.
// The session starts it only while sharing is on.
void push_clipboard_to_peer(const std::shared_ptr<DaemonState>& state,
                            const std::shared_ptr<SecureChannel>& channel, bool to_phone,
                            const ClipboardWatcherOptions& options);

// How long a text sent on a session may take to be acknowledged by the peer's system before the
// send no longer counts as delivered.
inline constexpr std::chrono::milliseconds kClipAckLimit{2000};

// Sends one copied image or set of files to each listed peer in turn over Clipboard connections;
// the thread body the watcher starts.
// `delivered`, when set, is told the id of each peer that received the whole set.
void clipboard_sender(std::vector<std::string> peer_ids, ClipContent content, uint64_t generation,
                      std::shared_ptr<DaemonState> state,
                      std::function<void(const std::string& peer_id)> delivered = {});

// Puts clipboard sharing into a daemon configuration: the watcher thread and the push of the
// clipboard to a session, which share what the watcher may give.
void use_clipboard_sharing(DaemonConfig& config, ClipboardWatcherOptions options = {});

}  // namespace tovra
