// The computer's side of a phone's mirrored screen: a paired phone opens a Mirror connection,
// says MirrorHello and streams H.264 access units as data messages; the session hands them with its
// other events to the MirrorSink and carries the phone window's touch, scroll, key and text back.
// One session per phone: a newer connection of the same phone replaces the older one, whose end
// then goes unreported (the window stays with the new session).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk/mirror_sink.h"
#include "kit/error.h"
#include "wire/channel.h"
#include "wire/msg.h"
#include "wire/wire_types.h"

namespace tovra {
struct DaemonConfig;
}

namespace tovra::desk {

// A data message of this many bytes or fewer carries no picture and is dropped.
inline constexpr size_t MIRROR_FRAME_HEADER = 9;

struct MirrorTimings {
  // The phone must send something (Ping at least) this often.
  std::chrono::milliseconds silence{10000};
  // This side's Ping to the phone.
  std::chrono::milliseconds keepalive{2000};
};

// Whether the window may send `message` to a phone: touch, scroll, key, text, key-frame request.
bool is_phone_control(const Msg& message);

// The open sessions, by phone id, and the sink their events go to.
class MirrorSessions {
 public:
  explicit MirrorSessions(const MirrorSink& sink, MirrorTimings timings = {});
  MirrorSessions(const MirrorSessions&) = delete;
  MirrorSessions& operator=(const MirrorSessions&) = delete;

  // Runs one Mirror connection (Hello exchanged) on this thread until it ends. Fails when the
  // phone's first message is not MirrorHello (a MirrorBye first ends it with success), when its
  // codec is not "h264" or no sink is installed (the phone gets MirrorBye "codec" or "noviewer"),
  // or when MirrorReady cannot be sent; once the session runs, its end is a success.
  [[nodiscard]] Status run(const std::shared_ptr<SecureChannel>& channel,
                           const std::string& phone_id, const std::string& phone_name,
                           std::optional<Rect> monitor);

  // Ends the phone's session from this side: MirrorBye "closed", the connection shut down, no
  // Ended event. Nothing when the phone has no session.
  void close(const std::string& phone_id);

  // Sends one of the window's control messages (is_phone_control) to the phone.
  [[nodiscard]] Status send_control(const std::string& phone_id, const Msg& message);

  // The phones with an open session, in no particular order.
  std::vector<std::string> list() const;

 private:
  // Takes out the phone's entry when it still holds `channel`; whether it did.
  bool remove_if_held(const std::string& phone_id, const std::shared_ptr<SecureChannel>& channel);
  // Whether the phone's entry holds `channel`.
  bool holds(const std::string& phone_id, const std::shared_ptr<SecureChannel>& channel) const;

  const MirrorSink& sink_;
  const MirrorTimings timings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SecureChannel>> table_;
};

// The process's sessions, emitting to process_mirror_sink().
MirrorSessions& process_mirror_sessions();

// The same on the process's sessions.
[[nodiscard]] Status mirror_session(const std::shared_ptr<SecureChannel>& channel,
                                    const std::string& phone_id, const std::string& phone_name,
                                    std::optional<Rect> monitor);
void close_mirror(const std::string& phone_id);
[[nodiscard]] Status send_mirror_control(const std::string& phone_id, const Msg& message);
std::vector<std::string> list_mirrors();

}  // namespace tovra::desk

namespace tovra {

// Mirror connections go to the process's sessions; the daemon lists and closes them there.
void use_phone_mirroring(DaemonConfig& config);

}  // namespace tovra
