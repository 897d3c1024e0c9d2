/*
 * Builds the table of per-role callables from thin adapters that unpack a RoleConnection for the
 * transfer, clipboard and drag receivers, or refuse the role; what the default drop saves, the
 * default drop_arrived deletes again.
 */
#include "daemon/role_handlers.h"

#include <system_error>

#include "clipboard/clip_set.h"
#include "daemon/clipboard_sharing.h"
#include "dragdrop/drag_set.h"
#include "transfer/file_transfer.h"

namespace tovra {

RoleHandlers default_role_handlers() {
  RoleHandlers handlers;
  auto refuse = [](RoleConnection&) -> Status { return fail(std::string(kNotBuiltYet)); };
  handlers.transfer = [](RoleConnection& connection) -> Result<std::filesystem::path> {
    return receive_file(*connection.channel, connection.peer_name);
  };
  handlers.probe = refuse;
  handlers.stream = refuse;
  handlers.clipboard = [](RoleConnection& connection) -> Result<ClipContent> {
    // The predicate keeps its own shared_ptr, so it stays valid apart from the connection, and it
    // reads the setting each time it is called, not once at the start.
    auto state = connection.state;
    return receive_clipboard_set(*connection.channel, clipboard_set_folders(),
                                 [state] { return clipboard_sync_enabled(*state); });
  };
  handlers.drop = [](RoleConnection& connection) -> Result<std::vector<std::filesystem::path>> {
    return receive_drag_set(*connection.channel, drag_set_folders());
  };
  handlers.drop_arrived = [](RoleConnection&, std::vector<std::filesystem::path> items) {
    delete_received_items(items);
  };
  handlers.mirror = [](RoleConnection&, std::optional<Rect>) -> Status {
    return fail(std::string(kNotBuiltYet));
  };
  handlers.audio = refuse;
  handlers.desk = refuse;
  return handlers;
}

void delete_received_items(const std::vector<std::filesystem::path>& items) {
  for (const auto& item : items) {
    std::error_code ignored;
    // symlink_status does not follow links: a link to a directory goes to the else branch, where
    // remove takes the link and leaves its target. If the status can't be read, remove is tried as
    // well.
    auto status = std::filesystem::symlink_status(item, ignored);
    if (std::filesystem::is_directory(status)) {
      std::filesystem::remove_all(item, ignored);
    } else {
      std::filesystem::remove(item, ignored);
    }
  }
}

}  // namespace tovra
