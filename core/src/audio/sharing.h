// Sound sharing put together: the receiver manager (one thread for the life of the process, which
// runs a listener session for each connected computer while audio.json says to listen), the
// handler of incoming Audio connections (AudioListen runs the sender session on that connection;
// AudioCallback hands the connection to the listener that asked for it), the call-back dial that
// answers AudioCall, the AudioTake rule (of two computers listening to each other, the one that
// switched on later keeps listening), and the wiring of all of it into the daemon and the pages.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "audio/audio_settings.h"
#include "audio/listener.h"
#include "audio/session_env.h"
#include "daemon/audio_connector.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "wire/channel.h"

namespace tovra {

struct DaemonConfig;
namespace ui {
class SoundControl;
}

class AudioReceiverManager {
 public:
  AudioReceiverManager(AudioConnector connector, std::shared_ptr<AudioEnv> env);
  // The start: loads audio.json, applies its volume, and stamps `since` when listening is on
  // without one.
  void start();
  // One pass: reloads audio.json when it changed (a change of listen or mute_source stops every
  // session), takes the sessions' reports, tells the connected computers once with AudioTake and
  // starts the missing sessions.
  void pass();
  // start(), then a pass every env.times.pass for ever.
  [[noreturn]] void run();

  const AudioSettings& settings() const { return settings_; }
  const std::shared_ptr<AudioSessions>& sessions() const { return sessions_; }

 private:
  using Steady = std::chrono::steady_clock;
  AudioReceiverManager(AudioConnector connector, std::shared_ptr<AudioEnv> env,
                       std::pair<mpsc::Sender<AudioReport>, mpsc::Receiver<AudioReport>> reports);
  void reload();
  void take_reports();
  void start_sessions();

  AudioConnector connector_;
  std::shared_ptr<AudioEnv> env_;
  AudioSettings settings_;
  std::optional<std::filesystem::file_time_type> modified_;
  bool looked_ = false;
  std::shared_ptr<AudioSessions> sessions_ = std::make_shared<AudioSessions>();
  std::set<std::string> told_;
  std::map<std::string, Steady::time_point> retry_;
  std::map<std::string, std::string> last_message_;
  mpsc::Sender<AudioReport> report_sender_;
  mpsc::Receiver<AudioReport> reports_;
};

// Starts the manager's thread, never joined.
void spawn_audio_receiver(AudioConnector connector, std::shared_ptr<AudioEnv> env);

// An accepted Audio connection: its first message must be AudioListen (the sender session runs on
// it) or AudioCallback (handed to the listener waiting for that peer).
[[nodiscard]] Status audio_connection(const std::shared_ptr<SecureChannel>& channel,
                                      const std::string& peer_id, const std::string& peer_name,
                                      AudioEnv& env);

// The answer to AudioCall: dials back with AudioCallback and serves the AudioListen that follows;
// what goes wrong is logged as "som para {}: {}".
void audio_listen_handler(const std::string& peer_name,
                          const std::function<Result<std::shared_ptr<SecureChannel>>()>& dial,
                          AudioEnv& env);

// A computer switched listening on at `since`: listening here goes off when it was switched on
// earlier here.
void on_audio_take(const std::string& peer_name, uint64_t since);

// The sound backend of the program: the PulseAudio client.
std::shared_ptr<AudioEnv> make_audio_env();

// Sound sharing in the daemon: the receiver manager, the Audio role, AudioCall and AudioTake, and
// the sound settings Deroz Uzer switches.
void use_audio_sharing(DaemonConfig& config, std::shared_ptr<AudioEnv> env);

// The "som" and "som_ajustar" commands' view of audio.json, the output volume and the activity.
std::shared_ptr<ui::SoundControl> make_sound_control();

}  // namespace tovra
