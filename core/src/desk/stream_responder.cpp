#include "desk/stream_responder.h"

#include <fmt/format.h>

#include "daemon/role_handlers.h"
#include "daemon/start.h"

namespace tovra::desk {

Status serve_stream_viewer(SecureChannel& channel, const std::string& /*peer_name*/,
                           std::chrono::milliseconds hello_wait) {
  // A peer that opens the connection and sends nothing holds this thread only this long.
  set_recv_timeout(channel, hello_wait);
  auto first = recv_message(channel);
  if (!first) return std::unexpected(first.error());
  auto* control = std::get_if<channel_message::Control>(&*first);
  if (!control) return std::unexpected(Error("esperava mensagem de controle"));
  if (std::holds_alternative<msg::StreamBye>(control->msg)) return {};
  if (!std::holds_alternative<msg::StreamHello>(control->msg)) {
    return std::unexpected(
        Error(fmt::format("esperava StreamHello, veio {}", msg_debug_text(control->msg))));
  }
  (void)send_msg(channel, msg::StreamBye{});
  shutdown_channel(channel);
  return std::unexpected(Error("a janela de imagem não iniciou"));
}

}  // namespace tovra::desk

namespace tovra {

void use_stream_responder(DaemonConfig& config) {
  config.services.roles.stream = [](RoleConnection& connection) -> Status {
    return desk::serve_stream_viewer(*connection.channel, connection.peer_name);
  };
}

}  // namespace tovra
