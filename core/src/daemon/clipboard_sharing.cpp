#include "daemon/clipboard_sharing.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "clipboard/clip_set.h"
#include "daemon/dial.h"
#include "daemon/liveness.h"
#include "daemon/state.h"
#include "kit/sha256.h"
#include "state/device_list.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "state/peers.h"
#include "transfer/set_folders.h"
#include "wire/msg.h"

namespace tovra {

namespace {

constexpr size_t kMaxSessionText = 1'048'576;

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// One text sent on a session, with where it ends in the connection's outgoing stream.
struct SentText {
  std::string id;
  DaemonSession session;
  uint64_t mark = 0;
  bool acked = false;
};

// Waits (at most `limit`, and no longer once `give_up` says so) until the peers' systems have
// acknowledged the texts sent.
void wait_acknowledged(std::vector<SentText>& sent, std::chrono::milliseconds limit,
                       const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool waiting = false;
    for (SentText& one : sent) {
      if (one.acked) continue;
      auto acked = acknowledged(*one.session, one.mark);
      // A connection whose state cannot be read has failed: the text did not go out on it.
      if (acked && *acked) one.acked = true;
      if (acked && !*acked) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline || give_up()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends the text on each session and waits until the peers' systems have acknowledged it (see
// wait_acknowledged). Gives every session the text was written on, in the order of `sessions`;
// a session whose send failed is left out.
std::vector<SentText> send_text_acknowledged(
    const std::vector<std::pair<std::string, DaemonSession>>& sessions, const std::string& text,
    std::chrono::milliseconds limit = kClipAckLimit,
    const std::function<bool()>& give_up = [] { return false; }) {
  std::vector<SentText> sent;
  for (auto& [id, session] : sessions) {
    auto mark = send_msg_marked(*session, msg::Clipboard{text});
    if (mark) sent.push_back(SentText{id, session, *mark});
  }
  wait_acknowledged(sent, limit, give_up);
  return sent;
}

// `peer_id`'s system took the local copy `digest` at once: it holds it.
void note_holder(SharedClipText& shared, const std::string& peer_id, const std::string& digest) {
  std::lock_guard lock(shared.mutex);
  if (!shared.local || shared.local->digest != digest) return;
  shared.local->holders.insert(peer_id);
  shared.local->owed.erase(peer_id);
}

// Where the local copy `digest` was written to `peer_id`: what arrives on that session before the
// mark is acknowledged was sent before the computer had it.
void note_written(SharedClipText& shared, const std::string& peer_id, const std::string& digest,
                  const SentText& sent) {
  std::lock_guard lock(shared.mutex);
  if (!shared.local || shared.local->digest != digest) return;
  shared.local->written[peer_id] = {sent.session, sent.mark};
}

bool same_session(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

class Watcher {
 public:
  Watcher(std::shared_ptr<DaemonState> state, const ClipboardWatcherOptions& options)
      : state_(std::move(state)), options_(options), backend_(options.backend()) {
    last_stamp_ = backend_->change_stamp();
    if (auto content = backend_->read()) last_digest_ = clip_digest(*content);
    // Contents found at the start are never sent; a phone whose session opens later may be given
    // them, unless sharing is off now.
    std::lock_guard lock(options_.shared->mutex);
    options_.shared->digest = clipboard_sync_enabled(*state_) ? last_digest_ : std::nullopt;
  }

  void run(mpsc::Receiver<ClipboardArrival>& inbox) {
    auto deadline = std::chrono::steady_clock::now() + options_.poll;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        observe_peers();
        note_late_acks();
        poll();
        deadline = std::chrono::steady_clock::now() + options_.poll;
        continue;
      }
      mpsc::RecvStatus status = mpsc::RecvStatus::value;
      auto item = inbox.recv_timeout(deadline - now, &status);
      if (item) {
        apply(std::move(*item));
      } else if (status == mpsc::RecvStatus::disconnected) {
        return;
      }
    }
  }

 private:
  void remember_shared(const std::optional<std::string>& digest) {
    std::lock_guard lock(options_.shared->mutex);
    options_.shared->digest = digest;
  }

  // A new copy replaces what the computers knew of the last one.
  void start_local_copy(const std::optional<std::string>& digest) {
    unacked_.clear();
    std::lock_guard lock(options_.shared->mutex);
    options_.shared->local.reset();
    if (digest) {
      options_.shared->local = SharedClipText::LocalCopy{};
      options_.shared->local->digest = *digest;
      options_.shared->local->made = state_->options.clock->now();
    }
  }

  // The computer's registered session, if it has one.
  DaemonSession session_of(const std::string& id) {
    return state_->connections.with_lock([&](auto& map) -> DaemonSession {
      auto found = map.find(id);
      return found == map.end() ? nullptr : found->second;
    });
  }

  // What the sessions tell of each computer's gap.
  void observe_peers() {
    auto sessions = state_->connections.with_lock([](auto& map) {
      return std::vector<std::pair<std::string, DaemonSession>>(map.begin(), map.end());
    });
    for (auto& [id, session] : sessions) observe(id, session, true);
  }

  // A new session, a silence, being heard again, and how far the computer has acknowledged this
  // side's stream (at a regular look, also whether it left unacknowledged what was written by
  // the previous look).
  void observe(const std::string& id, const DaemonSession& session, bool look = false) {
    auto heard =
        state_->contact.with_lock([&](auto& map) -> std::optional<Clock::Steady::time_point> {
          auto found = map.find(id);
          if (found == map.end() || !same_session(found->second.session, session))
            return std::nullopt;
          return found->second.heard;
        });
    gaps_.session_is(id, session, heard.value_or(state_->options.clock->now()));
    if (heard) {
      if (session_silent(*state_, session)) gaps_.went_away(id, *heard);
      if (auto written = written_mark(*session)) gaps_.heard(id, *heard, *written);
    }
    auto acked = acknowledged_mark(*session);
    if (!acked) return;
    gaps_.acknowledged(id, *acked);
    auto written = written_mark(*session);
    if (look && written &&
        gaps_.looked(id, *written, *acked, heard.value_or(state_->options.clock->now()))) {
      (void)send_msg(*session, msg::Ping{});
    }
  }

  // The local copy `digest` counts as made apart from `id`; the computer is away from `since`.
  void made_apart(const std::string& id, const std::string& digest,
                  std::optional<Clock::Steady::time_point> since) {
    if (since) gaps_.went_away(id, *since);
    std::lock_guard lock(options_.shared->mutex);
    if (options_.shared->local && options_.shared->local->digest == digest) {
      options_.shared->local->apart.insert(id);
    }
  }

  // The sends of the last copy that were not acknowledged in time and have been since.
  void note_late_acks() {
    for (auto one = unacked_.begin(); one != unacked_.end();) {
      // A session that no longer stands for its peer is not waited on: the next one is given
      // the copy when it opens.
      bool standing = state_->connections.with_lock([&](auto& map) {
        auto found = map.find(one->id);
        return found != map.end() && found->second == one->session;
      });
      auto acked = acknowledged(*one->session, one->mark);
      if (standing && acked && !*acked) {
        ++one;
        continue;
      }
      if (standing && acked && *acked && last_digest_)
        note_holder(*options_.shared, one->id, *last_digest_);
      one = unacked_.erase(one);
    }
  }

  void poll() {
    uint64_t stamp = backend_->change_stamp();
    if (stamp == last_stamp_) return;
    last_stamp_ = stamp;
    if (!clipboard_sync_enabled(*state_)) {
      // Withheld for good: no session is given these contents later either.
      remember_shared(std::nullopt);
      start_local_copy(std::nullopt);
      return;
    }
    auto content = backend_->read();
    if (!content) return;
    std::string digest = clip_digest(*content);
    if (digest == last_digest_) return;
    last_digest_ = digest;
    remember_shared(digest);
    start_local_copy(digest);
    uint64_t generation = state_->copy_generation.fetch_add(1) + 1;
    auto peers = state_->connections.with_lock([](auto& map) {
      std::vector<std::pair<std::string, DaemonSession>> list;
      for (auto& [id, session] : map) list.emplace_back(id, session);
      return list;
    });
    // Copied with nobody connected: sent to nobody, now or later.
    if (peers.empty()) return;
    // Every computer connected now is owed the copy until its system takes it; the copy is made
    // apart from those that are away or have not heard this side since they came back.
    for (auto& [id, session] : peers) observe(id, session);
    auto owe_all = [&] {
      std::lock_guard lock(options_.shared->mutex);
      if (!options_.shared->local) return;
      for (auto& [id, session] : peers) {
        options_.shared->local->owed.insert(id);
        options_.shared->local->present.insert(id);
        if (gaps_.apart(id)) options_.shared->local->apart.insert(id);
      }
    };
    if (const auto* text = std::get_if<clip::Text>(&*content)) {
      if (text->text.size() > kMaxSessionText) {
        status_line("texto copiado grande demais para sincronizar; ignorado");
        return;
      }
      owe_all();
      size_t count = 0;
      const auto made = state_->options.clock->now();
      auto sent = send_text_acknowledged(peers, text->text);
      for (auto& [id, session] : peers) {
        auto found = std::ranges::find(sent, id, &SentText::id);
        if (found == sent.end()) made_apart(id, digest, std::nullopt);
      }
      for (SentText& one : sent) {
        note_written(*options_.shared, one.id, digest, one);
        if (one.acked) {
          note_holder(*options_.shared, one.id, digest);
          ++count;
        } else {
          // Not taken in time: the computer is away, from before this copy at the latest.
          made_apart(one.id, digest, made);
          unacked_.push_back(std::move(one));
        }
      }
      status_line(fmt::format("→ área de transferência enviada a {} dispositivo(s)", count));
      return;
    }
    owe_all();
    std::vector<std::string> ids;
    for (auto& [id, session] : peers) ids.push_back(id);
    auto held = std::make_shared<ClipContent>(std::move(*content));
    auto state = state_;
    auto shared = options_.shared;
    bool started = state_->services.spawn([ids, held, generation, state, shared, digest]() mutable {
      clipboard_sender(std::move(ids), std::move(*held), generation, state,
                       [&](const std::string& id) { note_holder(*shared, id, digest); });
    });
    if (!started) status_line("não consegui começar o envio do que foi copiado");
  }

  void apply(ClipboardArrival item) {
    if (!clipboard_sync_enabled(*state_)) return;
    std::string digest = clip_digest(item.contents);
    // A copy made here that the watcher has not looked at yet is taken first: what arrived
    // before it was made does not replace it.
    if (backend_->change_stamp() != last_stamp_) poll();
    const bool untouched = backend_->change_stamp() == last_stamp_;
    // The same contents again, with the clipboard untouched since: nothing to write or tell.
    if (digest == last_digest_ && untouched) return;
    if (!item.peer_id.empty()) {
      if (auto session = session_of(item.peer_id)) observe(item.peer_id, session);
    }
    const bool from_gap = !item.peer_id.empty() && gaps_.from_gap(item.peer_id, item.receipt);
    if (untouched && last_digest_ && !item.peer_id.empty()) {
      bool keep = false;
      {
        std::lock_guard lock(options_.shared->mutex);
        const auto& local = options_.shared->local;
        keep = local && local->digest == *last_digest_ &&
               keeps_local_copy(*local, item.peer_id, from_gap, item.receipt);
      }
      if (keep) {
        // Both sides copied while apart: the copy made here stays, as the one made there stays
        // on its own side.
        status_line(fmt::format("fica a cópia feita aqui; não pus a que veio de {} ({})",
                                peer_display_name(item.peer_id), describe_clip(item.contents)));
        return;
      }
    }
    last_digest_ = digest;
    std::string what = describe_clip(item.contents);
    if (backend_->write(item.contents)) {
      remember_shared(digest);
      start_local_copy(std::nullopt);
      status_line(fmt::format("← área de transferência recebida ({})", what));
      ClipSummary summary = summarize_clip(item.from, item.contents, unix_seconds_now());
      publish_event(ui_event::ClipReceived{escape_log_text(item.from), escape_log_text(what)});
      state_->last_clip.with_lock([&](auto& stored) { stored = std::move(summary); });
      publish_event(ui_event::Changed{});
    } else {
      status_line(fmt::format("não consegui pôr na área de transferência o que chegou ({})", what));
    }
    last_stamp_ = backend_->change_stamp();
  }

  std::shared_ptr<DaemonState> state_;
  ClipboardWatcherOptions options_;
  std::unique_ptr<ClipBackend> backend_;
  uint64_t last_stamp_ = 0;
  std::optional<std::string> last_digest_;
  // The sends of the last copied text that no system had acknowledged when the watcher stopped
  // waiting.
  std::vector<SentText> unacked_;
  ClipGaps gaps_;
};

}  // namespace

bool clipboard_sync_enabled(DaemonState& state) {
  return state.settings.with_lock([](Settings& s) { return s.clipboard && !s.paused; });
}

void clipboard_watcher(mpsc::Receiver<ClipboardArrival> inbox, std::shared_ptr<DaemonState> state,
                       const ClipboardWatcherOptions& options) {
  Watcher watcher(std::move(state), options);
  watcher.run(inbox);
}

void ClipGaps::session_is(const std::string& peer, const std::weak_ptr<const void>& session,
                          TimePoint heard) {
  auto found = gaps_.find(peer);
  if (found != gaps_.end() && same_session(found->second.session, session)) return;
  // A new session is no gap: what the computer owed from before it comes ahead of its opening
  // messages, and is told by its receipt.
  gaps_[peer] = Gap{session, false, std::nullopt, heard, std::nullopt, std::nullopt, false};
}

void ClipGaps::went_away(const std::string& peer, TimePoint since) {
  Gap& gap = gaps_[peer];
  if (gap.open) return;
  gap.open = true;
  gap.since = since;
  gap.heard_after = since;
  gap.mark.reset();
  gap.marked_at_look = false;
}

void ClipGaps::heard(const std::string& peer, TimePoint at, uint64_t written) {
  auto found = gaps_.find(peer);
  if (found == gaps_.end()) return;
  Gap& gap = found->second;
  if (gap.open && !gap.mark && (!gap.heard_after || at > *gap.heard_after)) gap.mark = written;
}

void ClipGaps::acknowledged(const std::string& peer, uint64_t acked) {
  auto found = gaps_.find(peer);
  if (found == gaps_.end()) return;
  Gap& gap = found->second;
  if (gap.open && gap.mark && acked > *gap.mark) gap.open = false;
}

bool ClipGaps::looked(const std::string& peer, uint64_t written, uint64_t acked, TimePoint since) {
  auto found = gaps_.find(peer);
  if (found == gaps_.end()) return false;
  Gap& gap = found->second;
  std::optional<uint64_t> before = std::exchange(gap.looked, written);
  if (before && acked < *before) went_away(peer, since);
  bool waiting = gap.open && gap.mark.has_value();
  bool ping = waiting && gap.marked_at_look && written <= *gap.mark;
  gap.marked_at_look = waiting;
  return ping;
}

bool ClipGaps::apart(const std::string& peer) const {
  auto found = gaps_.find(peer);
  return found != gaps_.end() && found->second.open;
}

bool ClipGaps::from_gap(const std::string& peer, const std::optional<ClipReceipt>& receipt) {
  auto found = gaps_.find(peer);
  if (found == gaps_.end()) return false;
  const Gap& gap = found->second;
  if (!receipt) return gap.open;
  // Another session than the computer's current one: one that was ending, or that was not
  // observed yet.
  if (!same_session(receipt->session, gap.session)) return true;
  if (receipt->opening) return true;
  if (!gap.open && !gap.mark) return false;
  if (gap.since && receipt->at <= *gap.since) return false;
  if (!gap.mark) return true;
  return !receipt->acked || *receipt->acked <= *gap.mark;
}

bool keeps_local_copy(const SharedClipText::LocalCopy& local, const std::string& peer,
                      bool from_gap, const std::optional<ClipReceipt>& receipt) {
  if (receipt && local.made > receipt->at) return true;
  if (from_gap && (!local.present.contains(peer) || local.apart.contains(peer))) return true;
  if (!receipt || !receipt->acked) return false;
  auto written = local.written.find(peer);
  return written != local.written.end() &&
         same_session(written->second.session, receipt->session) &&
         *receipt->acked < written->second.mark;
}

void push_clipboard_to_peer(const std::shared_ptr<DaemonState>& state,
                            const std::shared_ptr<SecureChannel>& channel, bool to_phone,
                            const ClipboardWatcherOptions& options) {
  const std::string& peer_id = channel->peer_id();
  // Where the copy was already written on this very session (as it opened, or when the copy was
  // made): the connection still carries it, and only its acknowledgement is waited for.
  std::optional<uint64_t> written_here;
  if (!to_phone) {
    std::lock_guard lock(options.shared->mutex);
    auto& local = options.shared->local;
    // Away when the copy was made: it is not given the copy.
    if (!local || local->holders.contains(peer_id) || !local->owed.contains(peer_id)) return;
    if (auto written = local->written.find(peer_id);
        written != local->written.end() && same_session(written->second.session, channel)) {
      written_here = written->second.mark;
    }
  }
  auto backend = options.backend();
  auto content = backend->read();
  if (!content) return;
  const std::string digest = clip_digest(*content);
  const auto* text = std::get_if<clip::Text>(&*content);
  if (to_phone) {
    {
      std::lock_guard lock(options.shared->mutex);
      if (options.shared->digest != digest) return;
    }
    if (!text || text->text.empty() || text->text.size() > kMaxSessionText) return;
    (void)send_msg(*channel, msg::Clipboard{text->text});
    return;
  }
  {
    // The clipboard changed since the watcher last looked: its next look starts a new copy.
    std::lock_guard lock(options.shared->mutex);
    auto& local = options.shared->local;
    if (!local || local->digest != digest || options.shared->digest != digest) return;
  }
  auto shared = options.shared;
  // Given up once the copy is no longer the current one or this session no longer stands.
  auto superseded = [&] {
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->local || shared->local->digest != digest) return true;
    }
    return state->connections.with_lock([&](auto& map) {
      auto found = map.find(peer_id);
      return found == map.end() || found->second != channel;
    });
  };
  if (text) {
    if (text->text.size() > kMaxSessionText) return;
    std::vector<SentText> sent;
    if (written_here) {
      sent.push_back(SentText{peer_id, channel, *written_here});
      wait_acknowledged(sent, kClipReturnAckLimit, superseded);
    } else {
      sent =
          send_text_acknowledged({{peer_id, channel}}, text->text, kClipReturnAckLimit, superseded);
      if (!sent.empty()) note_written(*shared, peer_id, digest, sent.front());
    }
    // Not taken: given again when its next session opens.
    if (sent.empty() || !sent.front().acked) return;
    note_holder(*shared, peer_id, digest);
    status_line(fmt::format("→ área de transferência enviada a {} ({})", peer_display_name(peer_id),
                            describe_clip(*content)));
    return;
  }
  clipboard_sender({peer_id}, std::move(*content), state->copy_generation.load(), state,
                   [&](const std::string& id) { note_holder(*shared, id, digest); });
}

void write_owed_clipboard(const std::shared_ptr<DaemonState>& state,
                          const std::shared_ptr<SecureChannel>& channel,
                          const ClipboardWatcherOptions& options) {
  const std::string& peer_id = channel->peer_id();
  std::string digest;
  {
    std::lock_guard lock(options.shared->mutex);
    const auto& local = options.shared->local;
    if (!local || local->holders.contains(peer_id) || !local->owed.contains(peer_id)) return;
    digest = local->digest;
  }
  if (!clipboard_sync_enabled(*state)) return;
  // A phone is given the current text by its own push; a computer whose kind is not known yet is
  // given the copy by the push of its session's established steps.
  auto peer = find_peer(peer_id);
  if (!peer || !peer->os || kind_of_os(*peer->os) != PeerKind::computer) return;
  auto content = options.backend()->read();
  if (!content || clip_digest(*content) != digest) return;
  const auto* text = std::get_if<clip::Text>(&*content);
  if (!text || text->text.size() > kMaxSessionText) return;
  {
    std::lock_guard lock(options.shared->mutex);
    if (options.shared->digest != digest) return;
  }
  auto mark = send_msg_marked(*channel, msg::Clipboard{text->text});
  if (mark) note_written(*options.shared, peer_id, digest, SentText{peer_id, channel, *mark});
}

void clipboard_sender(std::vector<std::string> peer_ids, ClipContent content, uint64_t generation,
                      std::shared_ptr<DaemonState> state,
                      std::function<void(const std::string& peer_id)> delivered) {
  std::string what = describe_clip(content);
  auto set = build_clip_offer(content);
  if (!set) {
    status_line(
        fmt::format("{} não foi para os outros dispositivos: {}", what, set.error().message()));
    return;
  }
  auto same_generation = [&] { return state->copy_generation.load() == generation; };
  for (const auto& id : peer_ids) {
    std::string name = peer_display_name(id);
    auto channel = open_role_channel(state, id, Role::Clipboard);
    if (!channel) {
      status_line(fmt::format("{} não chegou a {}: {}", what, name, channel.error().message()));
      continue;
    }
    Status sent = send_clip_set(**channel, *set, same_generation);
    shutdown_channel(**channel);
    if (sent) {
      if (delivered) delivered(id);
      status_line(fmt::format("→ área de transferência enviada a {} ({})", name, what));
    } else {
      status_line(fmt::format("{} não chegou a {}: {}", what, name, sent.error().message()));
    }
  }
}

void use_clipboard_sharing(DaemonConfig& config, ClipboardWatcherOptions options) {
  auto shared = std::make_shared<ClipboardWatcherOptions>(std::move(options));
  config.hooks.clipboard_watcher = [shared](mpsc::Receiver<ClipboardArrival> inbox,
                                            std::shared_ptr<DaemonState> state) {
    clipboard_set_folders().sweep();
    clipboard_watcher(std::move(inbox), std::move(state), *shared);
  };
  config.services.push_clipboard_to_peer =
      [shared](std::shared_ptr<DaemonState> state, std::shared_ptr<SecureChannel> channel,
               bool to_phone) { push_clipboard_to_peer(state, channel, to_phone, *shared); };
  config.services.write_owed_clipboard = [shared](const std::shared_ptr<DaemonState>& state,
                                                  const std::shared_ptr<SecureChannel>& channel) {
    write_owed_clipboard(state, channel, *shared);
  };
}

}  // namespace tovra
