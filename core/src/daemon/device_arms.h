// The arms of the daemon session for phones, Deroz Uzer and sound: where the phones' screens are
// shown (PhoneScreens between computers, MirrorOffer to phones), the Deroz Uzer exchange
// (SuperHost, answered with DeskSource) and the sound requests (AudioCall, AudioTake), with the
// small operations on the daemon state that they share with the interface operations. The remote
// desks and sound sharing themselves are reached only through DaemonServices.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/session.h"
#include "daemon/state.h"
#include "state/device_list.h"
#include "wire/msg.h"

namespace tovra {

// The device's kind: the os of its session (`peer_os`), else of its peers.json entry; a device
// without a known os, or not paired, is unknown.
PeerKind device_kind(DaemonState& state, const std::string& id);

// "Monitor {n} · {this device's name}" when the phone's screen is shown here on monitor n; none
// when it is shown on another computer or nowhere.
std::optional<std::string> phone_screen_target(DaemonState& state, const std::string& phone_id);

// Sends the current phone-screen choices on every daemon session: MirrorOffer to phones,
// PhoneScreens to computers, nothing to others. Holds no lock while sending; failed sends are
// ignored.
void broadcast_phone_screens(const std::shared_ptr<DaemonState>& state);

// A peer's AudioCall is answered at most once in this interval.
inline constexpr std::chrono::seconds kAudioCallInterval{1};

// Whether the message is one of this module's arms.
bool is_device_arm(const Msg& message);
// Runs the arm of such a message on the session's thread; any other message is ignored.
void device_session_message(SessionContext& session, const Msg& message);

void on_phone_screens(SessionContext& session, const msg::PhoneScreens& message);
void on_super_host(SessionContext& session, const msg::SuperHost& message);
void on_desk_source(SessionContext& session, const msg::DeskSource& message);
void on_audio_call(SessionContext& session);
void on_audio_take(SessionContext& session, const msg::AudioTake& message);

}  // namespace tovra
