// The listening end of an audio session: plays the sound of one connected computer here. The
// session gets an Audio connection to that computer (dialled, or called back after AudioCall),
// asks for the sound with AudioListen under a fresh key, receives the Opus frames over UDP into
// the playout that the output device drains, probes the two audio clocks with TimeProbe/TimeEcho
// for the delay statistics, and reports how it ended to the manager that started it.
//
// Threads: the session's own, the control reader (raises the ended flag when the sender closes
// the connection), and the output device's callback. The manager stops a session through its
// handle: the stop flag, and a shut-down of its connection so that no wait outlasts the stop.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/locked.h"
#include "audio/session_env.h"
#include "daemon/audio_connector.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "wire/channel.h"

namespace tovra {

// Shared by the manager and one listener session.
class AudioSessionHandle {
 public:
  bool stopping() const { return stop_.load(); }
  // Sets the stop flag and shuts the session's connection, if it has one, in both directions.
  void stop();
  // Keeps the connection so that a later stop reaches it; false (and the connection is shut)
  // when the session was stopped already.
  bool keep(std::shared_ptr<SecureChannel> channel);
  // The session is done with its connection: the handle lets go of it.
  void forget();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::shared_ptr<SecureChannel> channel_;
};

using AudioSessions = Locked<std::map<std::string, std::shared_ptr<AudioSessionHandle>>>;

struct AudioSessionEnd {
  enum class Kind { stopped, refused, failed };
  Kind kind = Kind::stopped;
  // refused: "{name} não mandou o som: {reason}"; failed: the error's chain.
  std::string text;
};

using AudioReport = std::pair<std::string, AudioSessionEnd>;

struct ListenerSession {
  AudioConnector connector;
  std::string peer_id;
  std::string peer_name;
  bool mute_source = false;
  std::shared_ptr<AudioSessionHandle> handle;
  std::shared_ptr<AudioSessions> sessions;
  mpsc::Sender<AudioReport> reports;
  std::shared_ptr<AudioEnv> env;
};

// The session's thread body: runs until it ends, then removes its entry from the sessions map
// and reports (peer id, end).
void audio_receive_session(ListenerSession session);

// What the session ends with, before it reports; for tests and the thread body.
AudioSessionEnd run_listener(ListenerSession& session);

}  // namespace tovra
