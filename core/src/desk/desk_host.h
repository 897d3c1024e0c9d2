// The host's side of a remote desk: the computer whose monitor is shown elsewhere. `serve_desk`
// answers the viewer's clock probes, checks its DeskOpen, opens the picture source for the asked
// monitor, answers DeskReady and streams until the viewer leaves, stops answering or the encoder
// fails; beside it `desk_input_thread` injects the viewer's mouse and keyboard here.
#pragma once

#include <memory>
#include <string>

#include "daemon/role_handlers.h"
#include "daemon/start.h"
#include "kit/error.h"
#include "wire/channel.h"

namespace tovra::desk {

struct DeskHostOptions {
  std::string display_name;  // empty: DISPLAY
  std::string device_name;   // this computer's name, for the desk name
};

// Whether the viewer's DeskOpen names a video format this host sends.
bool offers_hevc(const std::vector<std::string>& codecs);
// The asked frame rate limited to 10..120.
uint32_t desk_fps(uint32_t asked);

// Serves one Desk connection (Hello exchanged) until the desk ends.
[[nodiscard]] Status serve_desk(SecureChannel& channel, const std::string& peer_name,
                                const DeskHostOptions& options = {});

// Answers a clock probe (DeskTime with t1 = 0); false for any other message.
bool answer_desk_time(SecureChannel& channel, const Msg& message);

}  // namespace tovra::desk

namespace tovra {
// Lets the daemon serve the Desk role with serve_desk.
void use_desk_host(DaemonConfig& config);
}  // namespace tovra
