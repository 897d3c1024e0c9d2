// GET requests over https with libcurl, as the update check needs them: the certificate is always
// checked (against the system's store, or a CA file that tests name), https is the only protocol,
// redirects included, and every wait has a bound: the connection, the response head, each pause
// in the body, and optionally the whole exchange. A call blocks its thread; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tovra {

struct HttpOptions {
  // The whole exchange, head and body; zero for no limit.
  std::chrono::milliseconds whole{0};
  std::chrono::milliseconds connect{15000};
  // From the start of the request to the end of the response head.
  std::chrono::milliseconds head{30000};
  // Longest time without a byte of the body once the head has arrived.
  std::chrono::milliseconds stall{60000};
  long max_redirects = 10;
  // Certificates of the authorities to trust instead of the system's; empty for the system's.
  std::filesystem::path ca_file;
};

// Where a request failed: before a response with a success status had begun (no connection,
// time-outs, an error status, too many redirects, a refused protocol), or while its body was read
// or handed over.
enum class HttpStage { exchange, body };

struct HttpFailure {
  HttpStage stage;
  Error error;
};

// Takes each piece of the body (at most 64 KiB) as it arrives; an error ends the request and is
// returned as it stands, at the body stage.
using BodySink = std::function<Status(std::span<const uint8_t> piece)>;

// Sends a GET for `url` and streams the body of the final response into `sink`. A status of 400
// and above is a failure.
[[nodiscard]] std::expected<void, HttpFailure> http_get(const std::string& url,
                                                        const HttpOptions& options,
                                                        const BodySink& sink);

// A POST's answer: any status (an error status is an answer like any other) and the body, cut
// off at the request's limit (`complete` false then).
struct HttpAnswer {
  long status = 0;
  std::string body;
  bool complete = true;
};

struct PostOptions {
  std::string content_type = "application/json; charset=utf-8";
  // The whole exchange: connection, sending and the answer.
  std::chrono::milliseconds whole{15000};
  // The body kept at most; a longer one is cut and marked incomplete.
  size_t max_body = 10 * 1024 * 1024;
  std::filesystem::path ca_file;
};

// Sends `body` to `url` over https and returns the answer. Redirects are never followed: a 3xx
// answer comes back as it is, so the body is never sent on to another address. The error is the
// transport's (no connection, the time limit, a refused certificate, a scheme other than https).
[[nodiscard]] Result<HttpAnswer> http_post(const std::string& url, std::string_view body,
                                           const PostOptions& options);

}  // namespace tovra
