/*
 * Fills two slots of the daemon configuration with closures that run the clipboard watcher and the
 * push to a peer.
 */
#include "clipboard/sharing.h"

#include <memory>
#include <utility>

#include "transfer/set_folders.h"

namespace tovra {

void use_clipboard_sharing(DaemonConfig& config, ClipboardWatcherOptions options) {
  // Both closures hold this one options object, so it outlives the call and stays valid for
  // whichever runs last.
  auto shared = std::make_shared<ClipboardWatcherOptions>(std::move(options));
  config.hooks.clipboard_watcher = [shared](mpsc::Receiver<ClipboardArrival> inbox,
                                            std::shared_ptr<DaemonState> state) {
    clipboard_set_folders().sweep();
    clipboard_watcher(std::move(inbox), std::move(state), *shared);
  };
  config.services.push_clipboard_to_peer =
      [shared](std::shared_ptr<DaemonState> state, std::shared_ptr<SecureChannel> channel,
               bool to_phone) { push_clipboard_to_peer(state, channel, to_phone, *shared); };
}

}  // namespace tovra
