// The answer to a Stream connection: a peer asking this computer to show a video stream in an
// image window. This program has no image window, so the request is declined with StreamBye and
// nothing is started.
#pragma once

#include <string>

#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {
struct DaemonConfig;
}

namespace tovra::desk {

// Waits for the peer's first message (the receive time-out the daemon set): StreamBye ends with
// success; StreamHello is answered with StreamBye and fails with "a janela de imagem não iniciou";
// anything else fails without an answer.
[[nodiscard]] Status serve_stream_viewer(SecureChannel& channel, const std::string& peer_name);

}  // namespace tovra::desk

namespace tovra {

// Stream connections are answered by serve_stream_viewer.
void use_stream_responder(DaemonConfig& config);

}  // namespace tovra
