// The features that accepted connections are handed to by their Role (everything but Daemon and
// Pair): one callable per role, given to the daemon at start. Until a feature is built its default
// handler fails with kNotBuiltYet, so the connection ends with the role's own failure line. Each
// handler runs on the connection's thread and owns the connection until it returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clip_content.h"
#include "kit/error.h"
#include "wire/channel.h"
#include "wire/wire_types.h"

namespace tovra {

class DaemonState;

// An admitted connection after the Hello exchange: the peer id the handshake authenticated and the
// peer's name as stored in peers.json. The dispatch has already set the role's receive time-out.
struct RoleConnection {
  std::shared_ptr<DaemonState> state;
  std::shared_ptr<SecureChannel> channel;
  std::string peer_id;
  std::string peer_name;
};

// The failure text of a feature that this build does not have yet.
inline constexpr std::string_view kNotBuiltYet = "função ainda não disponível neste computador";

struct RoleHandlers {
  // Transfer: receives one file; the saved file's path.
  std::function<Result<std::filesystem::path>(RoleConnection&)> transfer;
  // Probe: answers a link measurement.
  std::function<Status(RoleConnection&)> probe;
  // Stream: shows a peer's image stream.
  std::function<Status(RoleConnection&)> stream;
  // Clipboard: receives one copied set (an image or files), which goes to the clipboard watcher.
  std::function<Result<ClipContent>(RoleConnection&)> clipboard;
  // Drop: receives one drag set; the received items. A set that no drag of its peer awaits is
  // deleted again by drop_arrived.
  std::function<Result<std::vector<std::filesystem::path>>(RoleConnection&)> drop;
  // What becomes of a received drag set (placing it where the drag was dropped). The default
  // deletes the items: without drag support no drag can be pending.
  std::function<void(RoleConnection&, std::vector<std::filesystem::path>)> drop_arrived;
  // Mirror: shows a phone's screen on the given local monitor (none: no monitor).
  std::function<Status(RoleConnection&, std::optional<Rect> target)> mirror;
  // Audio: an audio connection (listen request or call-back).
  std::function<Status(RoleConnection&)> audio;
  // Desk: serves a remote desk to a computer that has Deroz Uzer on.
  std::function<Status(RoleConnection&)> desk;
};

// Transfer and Clipboard receive (receive_file into the received-files folder,
// receive_clipboard_set into the private clipboard sets, refused while clipboard sharing is off);
// Drop receives a drag set into the private drag sets; every other handler fails with
// kNotBuiltYet; drop_arrived deletes the items (no drag is pending without the drag side).
RoleHandlers default_role_handlers();

// Deletes received items: a directory (not a link) with everything in it, anything else as one
// entry. Failures are ignored.
void delete_received_items(const std::vector<std::filesystem::path>& items);

}  // namespace tovra
