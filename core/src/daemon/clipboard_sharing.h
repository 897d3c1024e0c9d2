// Clipboard sharing in the daemon: the watcher thread, the push of the clipboard to a session when
// it opens (or answers again), and the threads that send a copied image or files.
//
// The clipboard watcher keeps the clipboards of the connected devices in step. Every 400 ms (a
// fixed deadline: arriving items never push local polling back) it looks at the local clipboard;
// a new copy goes out as Clipboard text on every daemon session, counted where the other system
// acknowledged it, or as a clip set sent by a thread of its own. It alone writes what arrives
// from other devices. A computer whose session stood when the copy was made but whose system did
// not take it (a connection silent or lost meanwhile) is given the copy when its session opens or
// answers again; a computer that had no session then is never given it. A phone is given the
// current text when its session opens. Nothing copied while sharing is off or paused is ever
// sent, not even later.
//
// After such a gap both sides may hold a copy the other missed, and both give theirs when the
// link returns: the two cross. Neither side can tell which copy is newer, so each keeps its own:
// while a computer has not taken the local copy (and for a short while after it took it late),
// what arrives from it does not replace the local copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // The digest of the contents a phone may be given: the last local copy the watcher saw while
  // sharing was on (or found at its start with sharing on), or the last contents it applied; none
  // after a copy made while sharing was off or paused.
  std::optional<std::string> digest;

  // The last copy made here while sharing was on, as the computers know it; none once contents
  // from another device were applied.
  struct LocalCopy {
    std::string digest;
    // Computers whose system acknowledged it.
    std::set<std::string> holders;
    // Computers whose session stood when it was made but whose system did not acknowledge it:
    // given it when their session opens or answers again.
    std::set<std::string> owed;
    // By computer: until when contents from it still do not replace this copy, counted from the
    // late acknowledgement of the copy, or from the opening of a session with a computer that
    // was away when it was made.
    std::map<std::string, std::chrono::steady_clock::time_point> kept_until;
  };
  std::optional<LocalCopy> local;
};

// Whether contents arriving from `peer_id` leave the local copy `digest` in place: the copy is
// the current one, the computer has not acknowledged it, or did so only late and less than
// kClipKeepAfterLateAck ago, or it was away and its session opened less than that ago. Under
// the shared mutex.
bool keeps_local_copy(const SharedClipText& shared, const std::string& digest,
                      const std::string& peer_id, std::chrono::steady_clock::time_point now);

struct ClipboardWatcherOptions {
  std::chrono::milliseconds poll{400};
  std::function<std::unique_ptr<ClipBackend>()> backend = clipboard_backend;
  std::shared_ptr<SharedClipText> shared = std::make_shared<SharedClipText>();
};

// The thread body; ends when every sender of the inbox is gone.
void clipboard_watcher(mpsc::Receiver<ClipboardArrival> inbox, std::shared_ptr<DaemonState> state,
                       const ClipboardWatcherOptions& options);

// Gives a session the clipboard when it is what the watcher may share (SharedClipText::digest).
// A phone gets it when it is text (1 to 1,048,576 bytes). A computer gets it only when it is the
// local copy owed to it (SharedClipText::LocalCopy::owed): text on the session, an image or files
// as a clip set; a computer that was away when the copy was made gets nothing, and what it sends
// in the first moments of its session leaves the copy in place.
// The session starts it only while sharing is on.
void push_clipboard_to_peer(const std::shared_ptr<DaemonState>& state,
                            const std::shared_ptr<SecureChannel>& channel, bool to_phone,
                            const ClipboardWatcherOptions& options);

// How long a text sent on a session may take to be acknowledged by the peer's system before the
// send no longer counts as delivered.
inline constexpr std::chrono::milliseconds kClipAckLimit{2000};
// How long a copy given to a computer again (or acknowledged by it late) is still kept over what
// arrives from it: the copy that computer gives back from the same gap arrives about together with
// its acknowledgement.
inline constexpr std::chrono::milliseconds kClipKeepAfterLateAck{3000};
// How long a copy given to a computer when its session answers again waits for the
// acknowledgement: a connection back from a long silence resends at the pace of its own back-off.
inline constexpr std::chrono::milliseconds kClipReturnAckLimit{30000};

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
