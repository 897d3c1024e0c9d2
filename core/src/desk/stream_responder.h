// The answer to a Stream connection: a peer asking this computer to show a video stream in an
// image window. This program has no image window, so the request is declined with StreamBye and
// nothing is started.
#pragma once

#include <chrono>
#include <string>

#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {
struct DaemonConfig;
}

namespace tovra::desk {

// How long the peer has to send its first message.
inline constexpr std::chrono::milliseconds kStreamHelloWait{20000};

// Waits up to `hello_wait` for the peer's first message, whatever receive time-out the channel had
// (a peer that sends nothing fails with the time-out): StreamBye ends with success; StreamHello is
// answered with StreamBye and fails with "a janela de imagem não iniciou"; anything else fails
// without an answer. Tests shorten the wait.
[[nodiscard]] Status serve_stream_viewer(SecureChannel& channel, const std::string& peer_name,
                                         std::chrono::milliseconds hello_wait = kStreamHelloWait);

}  // namespace tovra::desk

namespace tovra {

// Stream connections are answered by serve_stream_viewer.
void use_stream_responder(DaemonConfig& config);

}  // namespace tovra
