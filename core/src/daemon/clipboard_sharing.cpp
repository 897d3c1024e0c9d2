#include "daemon/clipboard_sharing.h"

#include <fmt/format.h>

#include <thread>

#include "clipboard/clip_set.h"
#include "daemon/dial.h"
#include "daemon/state.h"
#include "kit/sha256.h"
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

// Sends the text on each session and waits (at most kClipAckLimit) until the peers' systems
// have acknowledged it; gives the ids of the peers that did, in the order of `sessions`.
std::vector<std::string> send_text_acknowledged(
    const std::vector<std::pair<std::string, DaemonSession>>& sessions, const std::string& text) {
  struct Sent {
    std::string id;
    DaemonSession session;
    uint64_t mark;
    bool acked = false;
  };
  std::vector<Sent> sent;
  for (auto& [id, session] : sessions) {
    auto mark = send_msg_marked(*session, msg::Clipboard{text});
    if (mark) sent.push_back(Sent{id, session, *mark});
  }
  const auto deadline = std::chrono::steady_clock::now() + kClipAckLimit;
  for (;;) {
    bool waiting = false;
    for (Sent& one : sent) {
      if (one.acked) continue;
      auto acked = acknowledged(*one.session, one.mark);
      // A connection whose state cannot be read has failed: the text did not go out on it.
      if (acked && *acked) one.acked = true;
      if (acked && !*acked) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> delivered;
  for (Sent& one : sent) {
    if (one.acked) delivered.push_back(one.id);
  }
  return delivered;
}

void note_delivered(SharedClipText& shared, const std::string& peer_id, const std::string& digest) {
  if (peer_id.empty()) return;
  std::lock_guard lock(shared.mutex);
  shared.delivered[peer_id] = digest;
}

class Watcher {
 public:
  Watcher(std::shared_ptr<DaemonState> state, const ClipboardWatcherOptions& options)
      : state_(std::move(state)), options_(options), backend_(options.backend()) {
    last_stamp_ = backend_->change_stamp();
    if (auto content = backend_->read()) last_digest_ = clip_digest(*content);
    // Contents found at the start are never broadcast, but a session that opens later may be
    // given them, unless sharing is off now.
    std::lock_guard lock(options_.shared->mutex);
    options_.shared->digest = clipboard_sync_enabled(*state_) ? last_digest_ : std::nullopt;
  }

  void run(mpsc::Receiver<ClipboardArrival>& inbox) {
    auto deadline = std::chrono::steady_clock::now() + options_.poll;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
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

  void poll() {
    uint64_t stamp = backend_->change_stamp();
    if (stamp == last_stamp_) return;
    last_stamp_ = stamp;
    if (!clipboard_sync_enabled(*state_)) {
      // Withheld for good: no session is given these contents later either.
      remember_shared(std::nullopt);
      return;
    }
    auto content = backend_->read();
    if (!content) return;
    std::string digest = clip_digest(*content);
    if (digest == last_digest_) return;
    last_digest_ = digest;
    remember_shared(digest);
    uint64_t generation = state_->copy_generation.fetch_add(1) + 1;
    auto peers = state_->connections.with_lock([](auto& map) {
      std::vector<std::pair<std::string, DaemonSession>> list;
      for (auto& [id, session] : map) list.emplace_back(id, session);
      return list;
    });
    if (peers.empty()) return;
    if (const auto* text = std::get_if<clip::Text>(&*content)) {
      if (text->text.size() > kMaxSessionText) {
        status_line("texto copiado grande demais para sincronizar; ignorado");
        return;
      }
      auto delivered = send_text_acknowledged(peers, text->text);
      for (const auto& id : delivered) note_delivered(*options_.shared, id, digest);
      status_line(
          fmt::format("→ área de transferência enviada a {} dispositivo(s)", delivered.size()));
      return;
    }
    std::vector<std::string> ids;
    for (auto& [id, session] : peers) ids.push_back(id);
    auto held = std::make_shared<ClipContent>(std::move(*content));
    auto state = state_;
    auto shared = options_.shared;
    bool started = state_->services.spawn([ids, held, generation, state, shared, digest]() mutable {
      clipboard_sender(std::move(ids), std::move(*held), generation, state,
                       [&](const std::string& id) { note_delivered(*shared, id, digest); });
    });
    if (!started) status_line("não consegui começar o envio do que foi copiado");
  }

  void apply(ClipboardArrival item) {
    if (!clipboard_sync_enabled(*state_)) return;
    std::string digest = clip_digest(item.contents);
    note_delivered(*options_.shared, item.peer_id, digest);
    // The same contents again, with the clipboard untouched since: a computer that was given
    // them once more after its connection came back. Nothing to write or tell.
    if (digest == last_digest_ && backend_->change_stamp() == last_stamp_) return;
    last_digest_ = digest;
    std::string what = describe_clip(item.contents);
    if (backend_->write(item.contents)) {
      remember_shared(digest);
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

void push_clipboard_to_peer(const std::shared_ptr<DaemonState>& state,
                            const std::shared_ptr<SecureChannel>& channel, bool to_phone,
                            const ClipboardWatcherOptions& options) {
  auto backend = options.backend();
  auto content = backend->read();
  if (!content) return;
  const std::string digest = clip_digest(*content);
  const std::string& peer_id = channel->peer_id();
  {
    std::lock_guard lock(options.shared->mutex);
    if (options.shared->digest != digest) return;
    if (!to_phone) {
      auto known = options.shared->delivered.find(peer_id);
      if (known != options.shared->delivered.end() && known->second == digest) return;
    }
  }
  const auto* text = std::get_if<clip::Text>(&*content);
  if (to_phone) {
    if (!text || text->text.empty() || text->text.size() > kMaxSessionText) return;
    (void)send_msg(*channel, msg::Clipboard{text->text});
    return;
  }
  if (text) {
    if (text->text.size() > kMaxSessionText) return;
    auto delivered = send_text_acknowledged({{peer_id, channel}}, text->text);
    if (delivered.empty()) return;  // given again when its next session opens
    note_delivered(*options.shared, peer_id, digest);
    status_line(fmt::format("→ área de transferência enviada a {} ({})", peer_display_name(peer_id),
                            describe_clip(*content)));
    return;
  }
  auto shared = options.shared;
  clipboard_sender({peer_id}, std::move(*content), state->copy_generation.load(), state,
                   [&](const std::string& id) { note_delivered(*shared, id, digest); });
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
}

}  // namespace tovra
