/*
 * Connects audio sessions to the daemon, for both the listening and the sending side.
 * AudioReceiverManager runs a repeating pass on its own thread: it rereads the settings file,
 * drains the reports of ended sessions, then starts a detached session for each connected computer
 * that has none and is not waiting for a retry. Incoming connections and call-back requests lead
 * to audio_send_session, or hand the channel to a waiting listener. use_audio_sharing installs
 * these entry points with one shared AudioEnv, so the listeners and the connections that call them
 * back use the same call-back table.
 */
#include "audio/sharing.h"

#include <fmt/format.h>

#include <future>
#include <thread>
#include <utility>

#include "audio/activity.h"
#include "audio/audio_clock.h"
#include "audio/sender.h"
#include "daemon/start.h"
#include "desk/stream_sender.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "ui/services.h"
#include "wire/msg.h"

namespace tovra {

namespace {

// Empty when the time cannot be read, for example because the file does not exist; reload treats
// that as a state of its own.
std::optional<std::filesystem::file_time_type> settings_modified() {
  std::error_code error;
  auto when = std::filesystem::last_write_time(audio_settings_path(), error);
  if (error) return std::nullopt;
  return when;
}

// The first message of an Audio connection that is not a call-back: AudioListen runs the sender.
Status serve_listen(const std::shared_ptr<SecureChannel>& channel, const std::string& peer_name,
                    const Result<ChannelMessage>& received, AudioEnv& env) {
  // The receive result comes in unchecked, so both callers get their receive errors reported from
  // here.
  if (!received) return std::unexpected(received.error());
  auto* control = std::get_if<channel_message::Control>(&*received);
  if (!control) return fail("esperava mensagem de controle");
  if (auto* listen = std::get_if<msg::AudioListen>(&control->msg)) {
    return audio_send_session(channel, peer_name, listen->key, listen->udp_port, listen->mute, env);
  }
  return fail(fmt::format("esperava AudioListen, veio {}", msg_debug_text(control->msg)));
}

class PulseSoundControl final : public ui::SoundControl {
 public:
  ui::AudioPrefs load() override {
    AudioSettings s = load_audio_settings();
    return {s.listen, s.mute_source, s.volume, s.since};
  }
  Status save(const ui::AudioPrefs& prefs) override {
    return save_audio_settings({prefs.listen, prefs.mute_source, prefs.volume, prefs.since});
  }
  void set_output_volume(uint32_t thousandths) override {
    // Takes thousandths, so 750 becomes 0.75. This changes the running volume without writing the
    // settings file; save does that.
    tovra::set_output_volume(static_cast<float>(thousandths) / 1000.0f);
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> activity() override {
    auto snapshot = audio_activity();
    return {snapshot.playing, snapshot.sending};
  }
};

}  // namespace

AudioReceiverManager::AudioReceiverManager(AudioConnector connector, std::shared_ptr<AudioEnv> env)
    : AudioReceiverManager(std::move(connector), std::move(env), mpsc::channel<AudioReport>()) {}

AudioReceiverManager::AudioReceiverManager(
    AudioConnector connector, std::shared_ptr<AudioEnv> env,
    std::pair<mpsc::Sender<AudioReport>, mpsc::Receiver<AudioReport>> reports)
    : connector_(std::move(connector)),
      env_(std::move(env)),
      report_sender_(std::move(reports.first)),
      reports_(std::move(reports.second)) {}

void AudioReceiverManager::start() {
  // Speakers that an earlier run left silenced (it was killed along with its guard) play again.
  env_->backend->give_back_leftovers();
  settings_ = load_audio_settings();
  modified_ = settings_modified();
  looked_ = modified_.has_value();
  set_output_volume(settings_.volume);
  if (settings_.listen) {
    status_line_str("som: este computador toca o som dos pareados (`tovra audio off` desliga)");
    if (settings_.since == 0) {
      settings_.since = unix_time_ms();
      (void)save_audio_settings(settings_);
      // The save above changed the file's time. Taking the new time here keeps the first reload
      // from treating our own write as a change.
      modified_ = settings_modified();
      looked_ = modified_.has_value();
    }
  }
}

void AudioReceiverManager::reload() {
  // The time is read before the settings are loaded, so a save that lands in between leaves a
  // different time for the next pass to find.
  auto modified = settings_modified();
  // looked_ says whether modified_ holds a time, and is tested first so an empty one is never
  // dereferenced. A file that appears, disappears or gets another time counts as changed; one that
  // stays absent does not.
  const bool changed = modified ? (!looked_ || *modified != *modified_) : looked_;
  if (!changed) return;
  looked_ = modified.has_value();
  modified_ = modified;
  AudioSettings loaded = load_audio_settings();
  // Applied before the comparison below, so a change of volume alone takes effect without stopping
  // any session.
  set_output_volume(loaded.volume);
  if (loaded.listen == settings_.listen && loaded.mute_source == settings_.mute_source) return;
  if (settings_.listen && !loaded.listen) status_line_str("som desligado");
  if (!settings_.listen && loaded.listen) {
    status_line_str("som ligado: tocando aqui o som dos pareados conectados");
  }
  settings_ = loaded;
  told_.clear();
  // Running sessions were started with the old mute_source, so they are told to stop. Their
  // entries stay in the map here, and start_sessions passes over an id as long as it is present.
  sessions_->with_lock([](auto& map) {
    for (auto& [id, handle] : map) handle->stop();
  });
  retry_.clear();
  last_message_.clear();
}

void AudioReceiverManager::take_reports() {
  while (auto report = reports_.try_recv()) {
    auto& [peer_id, end] = *report;
    const auto now = Steady::now();
    switch (end.kind) {
      case AudioSessionEnd::Kind::stopped:
        // Default waits are 1 s after a stop and 5 s after a failure or refusal. The time runs
        // from when the report is read, not from when the session ended.
        retry_[peer_id] = now + env_->times.retry_stopped;
        break;
      case AudioSessionEnd::Kind::failed:
        status_line(fmt::format("som interrompido: {}", end.text));
        retry_[peer_id] = now + env_->times.retry_failed;
        break;
      case AudioSessionEnd::Kind::refused: {
        auto& last = last_message_[peer_id];
        // A refusal usually repeats at each retry, so it is printed only when its text differs
        // from the last one shown for that peer.
        if (last != end.text) {
          status_line(fmt::format("som: {}", end.text));
          last = end.text;
        }
        retry_[peer_id] = now + env_->times.retry_failed;
        break;
      }
    }
  }
}

void AudioReceiverManager::start_sessions() {
  tell_computers(connector_, told_, settings_.since);
  const auto computers = connector_.connected_computers();
  const auto now = Steady::now();
  sessions_->with_lock([&](auto& map) {
    for (const auto& [id, name] : computers) {
      if (map.contains(id)) continue;
      if (auto retry = retry_.find(id); retry != retry_.end() && retry->second > now) continue;
      auto handle = std::make_shared<AudioSessionHandle>();
      // Entered under the lock and before the thread starts, so a later pass cannot start a second
      // session for the same computer.
      map[id] = handle;
      ListenerSession session{connector_, id,        name,           settings_.mute_source,
                              handle,     sessions_, report_sender_, env_};
      std::thread([session = std::move(session)]() mutable {
        audio_receive_session(std::move(session));
      }).detach();
    }
  });
}

void AudioReceiverManager::pass() {
  // Order matters: reload may clear retry_, the reports then fill in new waiting times, and
  // start_sessions obeys them. Reports are drained even while listening is off.
  reload();
  take_reports();
  if (settings_.listen) start_sessions();
}

void AudioReceiverManager::run() {
  start();
  for (;;) {
    pass();
    std::this_thread::sleep_for(env_->times.pass);
  }
}

void spawn_audio_receiver(AudioConnector connector, std::shared_ptr<AudioEnv> env) {
  std::thread([connector = std::move(connector), env = std::move(env)]() mutable {
    AudioReceiverManager manager(std::move(connector), std::move(env));
    manager.run();
  }).detach();
}

Status audio_connection(const std::shared_ptr<SecureChannel>& channel, const std::string& peer_id,
                        const std::string& peer_name, AudioEnv& env) {
  set_recv_timeout(*channel, env.times.first_message);
  auto received = recv_message(*channel);
  if (received) {
    if (auto* control = std::get_if<channel_message::Control>(&*received);
        control && std::holds_alternative<msg::AudioCallback>(control->msg)) {
      // The listener gets a handle of the connection that tells when its last copy is gone:
      // until then this thread, whose end closes the connection, waits.
      auto released = std::make_shared<std::promise<void>>();
      auto done = released->get_future();
      // The deleter frees nothing; it keeps the real channel alive through its own captured
      // reference and fulfils the promise when the last lent copy goes.
      std::shared_ptr<SecureChannel> lent(
          channel.get(), [channel, released](SecureChannel*) { released->set_value(); });
      if (auto handed = env.callbacks.hand_over(peer_id, std::move(lent)); !handed) {
        shutdown_channel(*channel);
        return handed;
      }
      done.wait();
      return {};
    }
  }
  return serve_listen(channel, peer_name, received, env);
}

void audio_listen_handler(const std::string& peer_name,
                          const std::function<Result<std::shared_ptr<SecureChannel>>()>& dial,
                          AudioEnv& env) {
  auto served = [&]() -> Status {
    auto channel = dial();
    if (!channel) return std::unexpected(channel.error());
    // Here the dialing side is the sender: it announces the call-back, and the computer it reached
    // is then expected to send AudioListen on this same connection.
    if (auto sent = send_msg(**channel, msg::AudioCallback{}); !sent) return sent;
    set_recv_timeout(**channel, env.times.first_message);
    auto received = recv_message(**channel);
    auto result = serve_listen(*channel, peer_name, received, env);
    shutdown_channel(**channel);
    return result;
  }();
  if (!served) status_line(fmt::format("som para {}: {}", peer_name, served.error().chain()));
}

void on_audio_take(const std::string& peer_name, uint64_t since) {
  AudioSettings settings = load_audio_settings();
  // The most recent switch-on wins. With 1000 stored here, a peer's 2000 turns listening off,
  // while 1000 or 500 is ignored. The manager sees the saved file at its next pass and stops its
  // sessions.
  if (!settings.listen || settings.since >= since) return;
  settings.listen = false;
  if (auto saved = save_audio_settings(settings); saved) {
    status_line(fmt::format("som: agora o som toca em {}; aqui ficou desligado", peer_name));
  } else {
    status_line(fmt::format("som: não consegui desligar aqui: {}", saved.error().chain()));
  }
  publish_event(ui_event::Changed{});
}

std::shared_ptr<AudioEnv> make_audio_env() {
  auto env = std::make_shared<AudioEnv>();
  // The program itself guards the speakers it silences (see speaker_guard_main).
  env->backend = make_pulse_backend({}, "/proc/self/exe");
  env->times.sim_loss = desk::sim_env_number("TOVRA_SIM_LOSS").value_or(0);
  return env;
}

void use_audio_sharing(DaemonConfig& config, std::shared_ptr<AudioEnv> env) {
  config.hooks.spawn_audio_receiver = [env](AudioConnector connector) {
    spawn_audio_receiver(std::move(connector), env);
  };
  config.services.roles.audio = [env](RoleConnection& connection) -> Status {
    return audio_connection(connection.channel, connection.peer_id, connection.peer_name, *env);
  };
  config.services.answer_audio_call =
      [env](const std::string& peer_name,
            std::function<Result<std::shared_ptr<SecureChannel>>()> dial_back) {
        // A thread of its own, because the handler lasts as long as the whole sending session and
        // the caller must not wait for it.
        std::thread([env, peer_name, dial = std::move(dial_back)] {
          audio_listen_handler(peer_name, dial, *env);
        }).detach();
      };
  config.services.on_audio_take = [](const std::string& peer_name, uint64_t since) {
    on_audio_take(peer_name, since);
  };
  config.services.load_audio_settings = [] {
    AudioSettings s = load_audio_settings();
    return AudioSwitches{s.listen, s.mute_source, s.since};
  };
  config.services.save_audio_settings = [](const AudioSwitches& switches) -> Status {
    // Loaded first because AudioSwitches carries no volume; writing the switches alone would lose
    // the stored one.
    AudioSettings s = load_audio_settings();
    s.listen = switches.listen;
    s.mute_source = switches.mute_source;
    s.since = switches.since;
    return save_audio_settings(s);
  };
}

std::shared_ptr<ui::SoundControl> make_sound_control() {
  return std::make_shared<PulseSoundControl>();
}

}  // namespace tovra
