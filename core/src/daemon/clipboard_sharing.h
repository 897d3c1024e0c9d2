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
// link returns: the two cross. Neither side can tell which copy is newer, so each keeps its own.
// Each decides by what it observed itself, whatever the timing of either direction's return: a
// copy made here while a computer was apart (no session, silent, or not taking what was written
// to it) is not replaced by what that computer gives from the same gap, that is, what arrives
// after it went away and before it acknowledged anything written here after it was heard again
// (the first texts of a new session included); nor by a text that computer sent before it had
// received this copy. Everything else is applied at once.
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
#include "daemon/state.h"
#include "kit/clock.h"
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
    // When the watcher saw it, on the daemon's clock.
    Clock::Steady::time_point made{};
    // Computers whose system acknowledged it.
    std::set<std::string> holders;
    // Computers whose session stood when it was made but whose system did not acknowledge it:
    // given it when their session opens again.
    std::set<std::string> owed;
    // Computers whose session stood when it was made.
    std::set<std::string> present;
    // Of those, the ones it was made apart from: away or not yet heard back from a gap, silent,
    // or not taking the text in time.
    std::set<std::string> apart;
    // By computer: the session the text was written on and where it ends in that stream.
    struct Written {
      std::weak_ptr<const void> session;
      uint64_t mark = 0;
    };
    std::map<std::string, Written> written;
  };
  std::optional<LocalCopy> local;
};

// What this side observed of each computer's session, to tell what a computer gives from a gap
// apart from what it gives after both sides heard each other again. Gaps are told by events: the
// computer went away (nothing heard from it for the liveness period, a text written to it not
// acknowledged in time, or what was written by one of the watcher's looks still unacknowledged
// at the next), was heard again (this side's stream then stood at a mark), and acknowledged this
// side's stream past that mark (it has heard this side again too). The stream from the computer
// keeps its order, so everything it wrote before it heard this side again arrives before that.
// A new session starts as a gap: the copy the computer owes this side is the first thing it
// writes on it.
class ClipGaps {
 public:
  using TimePoint = Clock::Steady::time_point;

  // The computer's session is `session`, last heard at `heard` (its start when nothing arrived
  // yet); a different one than before starts anew, as a gap that only what arrives after
  // `heard` ends.
  void session_is(const std::string& peer, const std::weak_ptr<const void>& session,
                  TimePoint heard);
  // It went away at `since` (nothing arriving after that is from before the gap).
  void went_away(const std::string& peer, TimePoint since);
  // It was last heard at `at`, with this side's stream to it at `written`.
  void heard(const std::string& peer, TimePoint at, uint64_t written);
  // Its system has acknowledged this side's stream up to `acked`.
  void acknowledged(const std::string& peer, uint64_t acked);
  // At one of the watcher's regular looks this side's stream to it stood at `written`, and it had
  // acknowledged `acked`: what was written by the previous look and is still not acknowledged
  // means it is away, from `since`. True when it was heard again before the previous look and
  // has not acknowledged anything written since: something written now (a Ping) lets it tell
  // that it has heard this side, without waiting for the next one.
  bool looked(const std::string& peer, uint64_t written, uint64_t acked, TimePoint since);
  // A copy made now is made apart from it.
  bool apart(const std::string& peer) const;
  // What arrived with `receipt` (none: on a connection of its own, now) is from its gap.
  bool from_gap(const std::string& peer, const std::optional<ClipReceipt>& receipt);

 private:
  struct Gap {
    std::weak_ptr<const void> session;
    // Away, or heard again but not yet acknowledging what was written since.
    bool open = false;
    std::optional<TimePoint> since;
    // Only what arrives after this tells that it was heard again.
    std::optional<TimePoint> heard_after;
    // Where this side's stream stood when the computer was heard again after going away.
    std::optional<uint64_t> mark;
    // Where this side's stream stood at the previous look.
    std::optional<uint64_t> looked;
    // The mark was there at the previous look.
    bool marked_at_look = false;
  };
  std::map<std::string, Gap> gaps_;
};

// Whether an arrival from `peer` leaves the local copy in place: the copy was made apart from the
// computer (it had no session then, or `local.apart`) and the arrival is `from_gap`; or the copy
// was made after the arrival was received; or the arrival came on the session the copy was written
// on before the computer's system had acknowledged it.
bool keeps_local_copy(const SharedClipText::LocalCopy& local, const std::string& peer,
                      bool from_gap, const std::optional<ClipReceipt>& receipt);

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
// local copy owed to it (SharedClipText::LocalCopy::owed): text on the session (when it was
// already written on this very session, the connection itself carries it, and only its
// acknowledgement is waited for), an image or files as a clip set; a computer that was away when
// the copy was made gets nothing.
// The session starts it only while sharing is on.
void push_clipboard_to_peer(const std::shared_ptr<DaemonState>& state,
                            const std::shared_ptr<SecureChannel>& channel, bool to_phone,
                            const ClipboardWatcherOptions& options);

// How long a text sent on a session may take to be acknowledged by the peer's system before the
// send no longer counts as delivered.
inline constexpr std::chrono::milliseconds kClipAckLimit{2000};
// How long a copy given to a computer when its session answers again waits for the
// acknowledgement: a connection back from a long silence resends at the pace of its own back-off.
inline constexpr std::chrono::milliseconds kClipReturnAckLimit{30000};

// write_owed_clipboard's work (DaemonServices): the owed text, written ahead of the session's
// opening messages.
void write_owed_clipboard(const std::shared_ptr<DaemonState>& state,
                          const std::shared_ptr<SecureChannel>& channel,
                          const ClipboardWatcherOptions& options);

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
