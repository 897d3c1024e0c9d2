// What a phone's mirrored screen tells the interface: the phone window's record (MirrorInfo) and
// the events of one mirror session (PhoneScreenEvent), handed through the MirrorSink, the one
// callback the interface installs. Events arrive on the session's thread, in the order of the
// phone's messages: Opened, then VideoFrame and InfoChanged as they come, then Ended (only when
// the session ended on its own: not after close_mirror, not when a newer session of the same phone
// replaced it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/wire_types.h"

namespace tovra::desk {

// The record a phone window is built from.
struct MirrorInfo {
  std::string phone_id;
  std::string name;  // the phone's name
  uint32_t width = 0;
  uint32_t height = 0;
  bool control = false;         // the phone accepts touch, scroll, key and text
  uint32_t rotation = 0;        // 0..359 (the received rotation modulo 360)
  std::optional<Rect> monitor;  // the local monitor chosen for this phone, if any
  bool operator==(const MirrorInfo&) const = default;
};

namespace phone_screen {

// A session started: open the phone's window, or reuse the open one.
struct Opened {
  MirrorInfo info;
  bool operator==(const Opened&) const = default;
};

// The picture's size, the control flag or the rotation changed.
struct InfoChanged {
  MirrorInfo info;
  bool operator==(const InfoChanged&) const = default;
};

// One video data message as the phone sent it: byte 0 flags (bit 0: key frame), bytes 1..8 a field
// this side does not read, then one H.264 access unit in Annex B form. Always more than 9 bytes.
struct VideoFrame {
  std::string phone_id;
  std::vector<uint8_t> bytes;
  bool operator==(const VideoFrame&) const = default;
};

// The session ended on its own (the phone said goodbye, or the connection broke or fell silent).
struct Ended {
  std::string phone_id;
  std::string reason;
  bool operator==(const Ended&) const = default;
};

}  // namespace phone_screen

using PhoneScreenEvent = std::variant<phone_screen::Opened, phone_screen::InfoChanged,
                                      phone_screen::VideoFrame, phone_screen::Ended>;

// The phone id an event is about.
const std::string& phone_id_of(const PhoneScreenEvent& event);

using MirrorSinkCallback = std::function<void(PhoneScreenEvent)>;

// A slot for the interface's callback, filled at most once.
class MirrorSink {
 public:
  // Installs the callback; false (and nothing changes) when one is installed already or the
  // callback is empty.
  bool install(MirrorSinkCallback callback);
  bool installed() const;
  // Calls the callback on this thread; drops the event when none is installed.
  void emit(PhoneScreenEvent event) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const MirrorSinkCallback> callback_;
};

// The process's sink, which the mirror sessions of the daemon emit to.
MirrorSink& process_mirror_sink();

// The same on the process's sink.
bool install_mirror_sink(MirrorSinkCallback callback);
void emit_mirror_event(PhoneScreenEvent event);

}  // namespace tovra::desk
