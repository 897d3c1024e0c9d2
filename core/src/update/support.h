// Support requests: the user's request from the help page is checked, turned into the ticket body
// (the exact bytes the page shows before sending) and posted over https to the support service,
// whose answer becomes a ticket number or an error text "code: message". A request is one blocking
// call with no state kept between calls; two may run at once on different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/http.h"

namespace tovra {

// What the help page sends.
struct SupportRequest {
  std::string tipo;       // "bug", "incident", "question", "billing", "refund", "other"
  std::string email;      // where the answer goes
  std::string mensagem;   // the user's message
  std::string idioma;     // the page's language code
  bool registro = false;  // attach the log excerpt
};

// An accepted request: the ticket's number when the service gave one, and whether the service
// sent an acknowledgement e-mail.
struct SupportReply {
  std::optional<uint64_t> numero;
  bool confirmacao = false;
  bool operator==(const SupportReply&) const = default;
};

// Where and how a request goes.
struct SupportSetup {
  std::string endpoint = support_endpoint_from_env();
  PostOptions http;  // the whole exchange within 15 s
  std::string os = system_description();
  // Where the request's log lines go (the interface's log in the program).
  std::function<void(std::string)> log;

  // The base address in VANTIRO_SUPORTE_URL (untrimmed, without its trailing '/'s) when it is set
  // and not blank, else the build's, followed by "/api/public/v1/support/tickets"; empty when
  // neither gives one (a build without a support service).
  static std::string support_endpoint_from_env();
  // "Linux (<kernel release>) x64" (the machine's architecture), at most 80 characters.
  static std::string system_description();
};

// The endpoint for a base address as VANTIRO_SUPORTE_URL would give it, the build's base when it is
// absent or blank; empty when the build has none either.
std::string support_endpoint(std::optional<std::string_view> base);

// "invalid_email: e-mail inválido" or "validation_error: mensagem vazia" for a request that cannot
// be sent (the address is looked at first); none for a good one.
std::optional<std::string> support_request_problem(const SupportRequest& request);

// The ticket as it is sent: a JSON object with its keys in ascending byte order (app_version,
// channel, email, kind, lang, log, message, os, product, website); "log" only when `excerpt` is
// given. The request's problem instead when it has one.
std::expected<std::string, std::string> support_ticket_body(
    const SupportRequest& request, const std::optional<std::string>& excerpt, std::string_view os);

// Posts a body made by support_ticket_body and reads the answer: the reply for a 2xx status,
// otherwise "code: message" from the answer's error object (by status when it has none:
// product_not_found, validation_error, rate_limited, error); "offline: ..." when the exchange
// failed or the endpoint is not https; "unavailable: ..." without an endpoint. Never follows a
// redirect.
std::expected<SupportReply, std::string> post_support_ticket(const std::string& body,
                                                             const SupportSetup& setup);

// The whole request: checked, the excerpt made by `excerpt` when the request asks for it, posted.
std::expected<SupportReply, std::string> send_support_ticket(
    const SupportRequest& request, const std::function<std::optional<std::string>()>& excerpt,
    const SupportSetup& setup);

}  // namespace tovra
