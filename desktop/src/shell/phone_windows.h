// The phone-screen windows: one window per mirrored phone, labelled "celular-" + the phone's id,
// with the page's bar (celular.html: name, phone keys, pin, close) above the phone's picture, which
// is decoded here (H.264 through libavcodec, converted by libswscale) and drawn with cairo, its
// aspect kept and turned by the phone's rotation. Presses, drags, the wheel, keys and typed text on
// the picture go back to the phone as phone-control messages.
//
// Threads and hand-overs:
//   mirror session thread ── event() ──► `phones_` (one lock, one map operation) ──► the phone's
//     PhoneFrameQueue (outside the lock; never waits, drops until the next key frame)
//   decoder thread, one per phone ── frames → pictures ──► `newest` slot ──► main loop redraw
//   control thread, one for all phones ── phone-control messages ──► send_control (the network)
//   main thread: every window operation (posted, never waited for from the other threads).
// Nothing waits for the main loop while holding a lock, and the main loop never waits for the
// network or a decoder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desk/mirror_sink.h"
#include "kit/error.h"
#include "wire/msg.h"

namespace tovra {
class DaemonState;
namespace ui {
class Dispatcher;
}
}  // namespace tovra

namespace tovra::shell {

class Shell;

struct PhoneWindowHooks {
  // Sends one phone-control message to the phone's open mirror session (blocking; control thread).
  std::function<Status(const std::string& phone_id, const Msg& message)> send_control;
  // Ends the phone's mirroring: the session closed, MirrorStop sent, the pages told.
  std::function<void(const std::string& phone_id)> stop_mirror;
};

// The running program's hooks: control messages through the dispatcher's "celular_controle" from
// the phone's window (the path the pages take), the stop through the daemon. Both outlive the
// hooks.
PhoneWindowHooks program_phone_hooks(ui::Dispatcher& dispatcher,
                                     std::shared_ptr<DaemonState> daemon);

// The JSON form of a MirrorInfo the pages read: phone_id, name, width, height, control, rotation,
// monitor (null or {x, y, w, h}), in that order.
std::string mirror_info_json(const desk::MirrorInfo& info);

// What "celular_conectar" answers: the phone's record and, once its stream has ended, why.
struct PhoneAttach {
  desk::MirrorInfo info;
  std::optional<std::string> ended;
};

// The record's JSON form, with the member "fim" (the reason) after the others once it ended.
std::string phone_attach_json(const PhoneAttach& attach);

class PhoneWindows {
 public:
  PhoneWindows(Shell& shell, PhoneWindowHooks hooks);
  ~PhoneWindows();
  PhoneWindows(const PhoneWindows&) = delete;
  PhoneWindows& operator=(const PhoneWindows&) = delete;

  // One event of a phone's mirror session, on that session's thread.
  void event(desk::PhoneScreenEvent event);

  // "celular_conectar": the phone's record, and a key frame asked for; none for a phone without a
  // window. After an end the record is still the answer, with the end. Any thread.
  std::optional<PhoneAttach> connect(const std::string& phone_id);
  // "celular_fechar" and a close request on the window: forgets the phone, ends its mirroring and
  // destroys its window. Any thread.
  void close(const std::string& phone_id);
  // "celular_fixar": keeps the window with `label` above the others, or lets it go. Any thread.
  void pin(const std::string& label, bool on);

  struct Stream;
  struct Window;

 private:
  void open_window(const desk::MirrorInfo& info);
  void info_changed(const desk::MirrorInfo& info, bool flip);
  void stream_ended(const std::string& phone_id, const std::string& reason);
  void ask_key_frame(const std::string& phone_id);
  void send(const std::string& phone_id, Msg message);

  Shell& shell_;
  PhoneWindowHooks hooks_;
  struct Control;
  std::shared_ptr<Control> control_;
  // Entries from a phone's first Opened until its window is closed.
  std::mutex phones_mutex_;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> phones_;
  // The windows by phone id; main thread only.
  std::map<std::string, Window*, std::less<>> windows_;
};

}  // namespace tovra::shell
