// start_daemon: brings the peer daemon up once per process, on the caller's thread: identity,
// listener, mDNS announcement and browse, the state, the audio receiver, then the clipboard
// watcher, accept loop, dialer and housekeeping threads. It never waits on the network.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "daemon/audio_connector.h"
#include "daemon/options.h"
#include "daemon/services.h"
#include "daemon/state.h"
#include "kit/error.h"
#include "kit/mpsc.h"
#include "wire/wire_types.h"

namespace tovra {

// The features the start itself launches; each defaults to what a build without it does.
struct DaemonStartHooks {
  // Starts the receiving side of sound sharing with the connector. Default: nothing.
  std::function<void(AudioConnector)> spawn_audio_receiver;
  // The clipboard watcher's thread body, given the inbox's receiving end. Default: drains and
  // drops what arrives.
  std::function<void(mpsc::Receiver<ClipboardArrival>, std::shared_ptr<DaemonState>)>
      clipboard_watcher;
  // Starts input capture and forwarding at once (only with a default edge). Default: nothing.
  std::function<void(const std::shared_ptr<DaemonState>&)> start_input_forwarding;
};

struct DaemonConfig {
  DaemonOptions options;
  DaemonServices services;
  DaemonStartHooks hooks;
};

// Fails only while loading the identity, binding the listener or announcing, with that error
// unchanged; logs nothing then. A worker thread that cannot be started is reported as a panic.
[[nodiscard]] Result<std::shared_ptr<DaemonState>> start_daemon(std::optional<Edge> default_edge,
                                                                DaemonConfig config = {});

}  // namespace tovra
