/*
 * Fills in the two support services as closures over shared state. A preview checks the request,
 * reads a redacted log excerpt if asked to, and keeps that excerpt once the body is built. The
 * send then takes the kept excerpt out, or reads a new one when none is kept. The closures share
 * ownership of the daemon and of the kept excerpt, so both live as long as the services do.
 */
#include "ui/support_bridge.h"

#include <mutex>

#include "daemon/state.h"
#include "state/log.h"
#include "state/peers.h"
#include "ui/ui_log.h"
#include "update/support_log.h"

namespace tovra::ui {
namespace {

// The excerpt the last preview showed, for the request that follows it.
struct ShownExcerpt {
  std::mutex mutex;
  // May be empty even when `shown` is true: the preview then had no excerpt to show.
  std::optional<std::string> text;
  bool shown = false;
};

// Collected anew for each excerpt, so devices paired or seen since the last one are covered too.
LogPrivacy privacy_of(DaemonState& daemon) {
  LogPrivacy privacy;
  privacy.own_id = daemon.local_id();
  privacy.home = home_from_env();
  privacy.names.push_back(daemon.local_name());
  for (const Peer& peer : load_peers()) privacy.names.push_back(peer.name);
  daemon.discovered.with_lock([&](const DiscoveredDevices& seen) {
    for (const auto& [id, found] : seen) privacy.names.push_back(found.name);
  });
  return privacy;
}

}  // namespace

SupportRequest support_request(const Pedido& pedido) {
  // Filled by position, so the order must match the members of SupportRequest.
  return SupportRequest{pedido.tipo, pedido.email, pedido.mensagem, pedido.idioma, pedido.registro};
}

void use_support_requests(UiServices& services, std::shared_ptr<DaemonState> daemon,
                          SupportSetup setup) {
  if (!setup.log) setup.log = [](std::string line) { log_ui_line(std::move(line)); };
  // `setup` is moved into the send closure below, so the endpoint and `os` have to be read before
  // that.
  services.support_service = !setup.endpoint.empty();
  auto shown = std::make_shared<ShownExcerpt>();
  auto excerpt = [daemon] { return redact_log(log_path(), privacy_of(*daemon)); };
  services.preview_support = [shown, excerpt, os = setup.os](
                                 const Pedido& pedido) -> std::expected<std::string, std::string> {
    SupportRequest request = support_request(pedido);
    // Checked first, so a refused request never reads the log.
    if (auto problem = support_request_problem(request)) return std::unexpected(*problem);
    std::optional<std::string> text;
    if (request.registro) text = excerpt();
    auto body = support_ticket_body(request, text, os);
    // A preview that fails or leaves out the log does not touch the excerpt kept earlier.
    if (body && request.registro) {
      std::lock_guard lock(shown->mutex);
      shown->text = std::move(text);
      shown->shown = true;
    }
    return body;
  };
  services.send_support = [shown, excerpt, setup = std::move(setup)](
                              const Pedido& pedido) -> std::expected<SupportResult, std::string> {
    SupportRequest request = support_request(pedido);
    // The excerpt the user has seen, when a preview showed one; a fresh one otherwise.
    std::optional<std::optional<std::string>> seen;
    {
      std::lock_guard lock(shown->mutex);
      // The outer optional tells whether a preview kept anything, the inner one whether it had
      // text. The lock ends with this block, so it is not held during the blocking send.
      if (shown->shown) seen = std::exchange(shown->text, std::nullopt);
      shown->shown = false;
    }
    // Passed as a function, so a fresh excerpt is read only if it is called. It moves the text out
    // of `seen`, so it is good for one call.
    auto log_text = [&]() -> std::optional<std::string> {
      return seen ? std::move(*seen) : excerpt();
    };
    auto reply = send_support_ticket(request, log_text, setup);
    if (!reply) return std::unexpected(reply.error());
    return SupportResult{reply->numero, reply->confirmacao};
  };
}

}  // namespace tovra::ui
