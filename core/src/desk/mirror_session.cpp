/*
 * Runs each phone's mirror session on the thread that brings its connection, while other threads
 * reach it through one mutex-guarded table from phone id to channel. run checks the first message,
 * enters its channel in the table, answers MirrorReady and then loops on receiving, turning
 * messages into sink events while a second thread sends Pings. Holding the table entry is what
 * makes a session current: close or a newer connection takes the entry away and shuts the channel
 * down, and the loop then ends without reporting. The free functions at the end work on one
 * process-wide instance.
 */
#include "desk/mirror_session.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>
#include <utility>

#include "daemon/role_handlers.h"
#include "daemon/start.h"
#include "state/log.h"

namespace tovra::desk {

namespace {

// Wakes a session's keep-alive thread early when the session ends.
struct KeepaliveStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  // The flag changes under the mutex so that a waiter that has just tested it, but is not yet
  // asleep, cannot miss the notification.
  void set() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
  }
  // Waits `span`; true when the session ended meanwhile.
  bool wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    // The predicate makes spurious wake-ups harmless and returns true at once when stop was set
    // before the wait began.
    return wake.wait_for(lock, span, [&] { return stop; });
  }
};

Status failure(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace

// Session messages such as MirrorBye and Ping give false, so send_control cannot be used to end a
// session behind the table's back.
bool is_phone_control(const Msg& message) {
  return std::holds_alternative<msg::MirrorTouch>(message) ||
         std::holds_alternative<msg::MirrorScroll>(message) ||
         std::holds_alternative<msg::MirrorKey>(message) ||
         std::holds_alternative<msg::MirrorText>(message) ||
         std::holds_alternative<msg::MirrorKeyframe>(message);
}

MirrorSessions::MirrorSessions(const MirrorSink& sink, MirrorTimings timings)
    : sink_(sink), timings_(timings) {}

bool MirrorSessions::remove_if_held(const std::string& phone_id,
                                    const std::shared_ptr<SecureChannel>& channel) {
  // Comparing the channel as well as the id keeps an ending session from erasing the entry of the
  // newer one that replaced it. Test and erase share one lock, so no replacement can slip in
  // between.
  std::lock_guard lock(mutex_);
  auto found = table_.find(phone_id);
  if (found == table_.end() || found->second != channel) return false;
  table_.erase(found);
  return true;
}

bool MirrorSessions::holds(const std::string& phone_id,
                           const std::shared_ptr<SecureChannel>& channel) const {
  std::lock_guard lock(mutex_);
  auto found = table_.find(phone_id);
  return found != table_.end() && found->second == channel;
}

Status MirrorSessions::run(const std::shared_ptr<SecureChannel>& channel,
                           const std::string& phone_id, const std::string& phone_name,
                           std::optional<Rect> monitor) {
  // Set before the first receive, so the silence limit covers the wait for MirrorHello too.
  set_recv_timeout(*channel, timings_.silence);
  auto first = recv_message(*channel);
  if (!first) return std::unexpected(first.error());
  auto* control = std::get_if<channel_message::Control>(&*first);
  if (!control) return failure("esperava mensagem de controle");
  if (std::holds_alternative<msg::MirrorBye>(control->msg)) return {};
  auto* hello = std::get_if<msg::MirrorHello>(&control->msg);
  if (!hello) {
    return failure(fmt::format("esperava MirrorHello, veio {}", msg_variant_name(control->msg)));
  }
  // This check and the next come before the table is touched, so a refused connection leaves a
  // running session of the same phone alone. The goodbye is best effort: run fails whether or not
  // it is sent.
  if (hello->codec != "h264") {
    (void)send_msg(*channel, msg::MirrorBye{"codec"});
    return failure(
        fmt::format("{} mandou vídeo em {}; só H.264 é aceito", phone_name, hello->codec));
  }
  if (!sink_.installed()) {
    (void)send_msg(*channel, msg::MirrorBye{"noviewer"});
    return failure(fmt::format("sem interface para mostrar a tela de {}", phone_name));
  }

  std::shared_ptr<SecureChannel> older;
  {
    std::lock_guard lock(mutex_);
    auto& slot = table_[phone_id];
    // The swap is atomic under the lock, so of two connections racing for one phone exactly one
    // ends up in the table and the other is returned as older to one of them.
    older = std::exchange(slot, channel);
  }
  // The older session leaves its loop on the receive error and, no longer in the table, ends
  // without a word.
  if (older) shutdown_channel(*older);

  if (auto ready = send_msg(*channel, msg::MirrorReady{}); !ready) {
    // Nothing will ever run this entry again: take it out so that the phone is not listed as
    // open and the window's messages fail as for a phone without a session.
    remove_if_held(phone_id, channel);
    shutdown_channel(*channel);
    return ready;
  }
  status_line(fmt::format("mostrando a tela de {} ({}x{}{})", phone_name, hello->width,
                          hello->height, hello->control ? ", com controle" : ""));

  KeepaliveStop stop;
  // The thread holds its own copies of channel and phone_id but only a reference to stop, which
  // lives on this stack frame; the join below must therefore come before run returns.
  std::thread keepalive([this, channel, phone_id, &stop] {
    // The wait comes first, so the first Ping leaves one period after the start. A replaced or
    // closed session is noticed here at the next period at the latest.
    while (!stop.wait(timings_.keepalive)) {
      if (!holds(phone_id, channel)) return;
      if (!send_msg(*channel, msg::Ping{})) return;
    }
  });

  MirrorInfo info{phone_id,      phone_name,     hello->width,
                  hello->height, hello->control, hello->rotation % 360,
                  monitor};
  // Sent before the receive loop starts, which is what puts Opened ahead of the first VideoFrame.
  sink_.emit(phone_screen::Opened{info});

  std::string reason;
  for (;;) {
    auto received = recv_message(*channel);
    if (!received) {
      reason = fmt::format("conexão encerrada: {}", received.error().message());
      break;
    }
    if (auto* data = std::get_if<channel_message::Data>(&*received)) {
      // Nine bytes are dropped, ten are passed on. The buffer is moved to the sink, so it must not
      // be read afterwards.
      if (data->bytes.size() > MIRROR_FRAME_HEADER) {
        sink_.emit(phone_screen::VideoFrame{phone_id, std::move(data->bytes)});
      }
      continue;
    }
    const Msg& message = std::get<channel_message::Control>(*received).msg;
    if (auto* size = std::get_if<msg::MirrorSize>(&message)) {
      // info persists across the loop, so InfoChanged carries the whole record, with id, name and
      // monitor unchanged. A rotation of 450 is stored as 90.
      info.width = size->width;
      info.height = size->height;
      info.control = size->control;
      info.rotation = size->rotation % 360;
      sink_.emit(phone_screen::InfoChanged{info});
    } else if (auto* bye = std::get_if<msg::MirrorBye>(&message)) {
      reason = bye->reason;
      break;
    }
  }

  shutdown_channel(*channel);
  // Without this the join could wait out the rest of a keep-alive period, 2 s by default.
  stop.set();
  keepalive.join();
  if (remove_if_held(phone_id, channel)) {
    status_line(fmt::format("tela de {} encerrada ({})", phone_name, reason));
    sink_.emit(phone_screen::Ended{phone_id, reason});
  }
  return {};
}

void MirrorSessions::close(const std::string& phone_id) {
  std::lock_guard lock(mutex_);
  auto found = table_.find(phone_id);
  if (found == table_.end()) return;
  std::shared_ptr<SecureChannel> channel = std::move(found->second);
  // Erasing the entry is what suppresses Ended: when run's loop stops, remove_if_held finds
  // nothing and stays silent.
  table_.erase(found);
  (void)send_msg(*channel, msg::MirrorBye{"closed"});
  shutdown_channel(*channel);
}

Status MirrorSessions::send_control(const std::string& phone_id, const Msg& message) {
  if (!is_phone_control(message)) {
    return failure("mensagem que não é de controle da tela do celular");
  }
  // The shared pointer is copied under the lock and used after it, so a slow send does not block
  // the table and the channel object outlives a session that ends meanwhile.
  std::shared_ptr<SecureChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto found = table_.find(phone_id);
    if (found != table_.end()) channel = found->second;
  }
  if (!channel) return failure("a tela desse celular não está aberta");
  return send_msg(*channel, message);
}

std::vector<std::string> MirrorSessions::list() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(table_.size());
  for (const auto& [id, channel] : table_) ids.push_back(id);
  return ids;
}

MirrorSessions& process_mirror_sessions() {
  // The sink is constructed while the argument is evaluated, before sessions, and so is destroyed
  // after it; the reference sessions keeps stays valid.
  static MirrorSessions sessions(process_mirror_sink());
  return sessions;
}

Status mirror_session(const std::shared_ptr<SecureChannel>& channel, const std::string& phone_id,
                      const std::string& phone_name, std::optional<Rect> monitor) {
  return process_mirror_sessions().run(channel, phone_id, phone_name, monitor);
}

void close_mirror(const std::string& phone_id) { process_mirror_sessions().close(phone_id); }

Status send_mirror_control(const std::string& phone_id, const Msg& message) {
  return process_mirror_sessions().send_control(phone_id, message);
}

std::vector<std::string> list_mirrors() { return process_mirror_sessions().list(); }

}  // namespace tovra::desk

namespace tovra {

void use_phone_mirroring(DaemonConfig& config) {
  // Blocks the calling thread for the whole session. The lambdas capture nothing, so they do not
  // depend on config's lifetime.
  config.services.roles.mirror = [](RoleConnection& connection, std::optional<Rect> target) {
    return desk::mirror_session(connection.channel, connection.peer_id, connection.peer_name,
                                target);
  };
  config.services.list_mirrors = [] { return desk::list_mirrors(); };
  config.services.close_mirror = [](const std::string& phone_id) { desk::close_mirror(phone_id); };
}

}  // namespace tovra
