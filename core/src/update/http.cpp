/*
 * Makes https GET and POST requests with libcurl, each on a handle of its own that ends with the
 * call. http_get streams the body to the caller's sink while its callbacks share one Transfer: the
 * header and body callbacks note when data arrives, and the progress callback ends a transfer that
 * stays silent too long. http_post gathers the answer in memory up to a limit. The callbacks run
 * inside curl_easy_perform on the calling thread, so what they share needs no lock but must live
 * until that call returns.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tovra {
namespace {

using Steady = std::chrono::steady_clock;

// libcurl needs its global setup before the first handle; call_once makes threads that arrive
// together wait until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whole seconds are shown as such: 15000 ms gives "15 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

// What the callbacks of one transfer share with the caller.
struct Transfer {
  CURL* curl = nullptr;
  const HttpOptions* options = nullptr;
  const BodySink* sink = nullptr;
  Steady::time_point start;
  // Counts for the stall limit only once head_done is set.
  Steady::time_point last_data;
  // The head of the final response (a success status) has arrived: the body's clock runs.
  bool head_done = false;
  // The sink's own error is kept here because libcurl reports only that a write failed;
  // timer_failure does the same for an abort by on_progress.
  std::optional<Error> sink_error;
  std::optional<HttpFailure> timer_failure;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  // libcurl hands over one header line per call, and an empty line ends a head.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &code);
    // Informational and redirect responses are followed by another head.
    if (code >= 200 && code < 300) {
      transfer->head_done = true;
      // Restarts the clock, so that the wait for the head does not count as a stall of the body.
      transfer->last_data = Steady::now();
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer->head_done = true;
  transfer->last_data = Steady::now();
  auto piece = std::span(reinterpret_cast<const uint8_t*>(data), length);
  if (auto status = (*transfer->sink)(piece); !status) {
    transfer->sink_error = std::move(status.error());
    return 0;  // anything but `length` ends the transfer
  }
  return length;
}

// Called by libcurl while the transfer runs, at least once a second even when nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  auto now = Steady::now();
  const HttpOptions& options = *transfer->options;
  // Measured from the start of the request, so connecting and following redirects use up the same
  // time.
  if (!transfer->head_done && now - transfer->start > options.head) {
    transfer->timer_failure =
        HttpFailure{HttpStage::exchange,
                    Error(fmt::format("resposta não chegou em {}", duration_text(options.head)),
                          ErrorKind::timed_out)};
    return 1;
  }
  // Each piece of the body restarts this limit: with 60 s, a slow transfer that brings something
  // every 50 s goes on.
  if (transfer->head_done && now - transfer->last_data > options.stall) {
    transfer->timer_failure = HttpFailure{
        HttpStage::body, Error(fmt::format("nada recebido em {}", duration_text(options.stall)),
                               ErrorKind::timed_out)};
    return 1;
  }
  return 0;
}

// Releases the handle on each way out of the function; curl_easy_cleanup accepts null.
struct CurlHandle {
  CURL* curl;
  ~CurlHandle() { curl_easy_cleanup(curl); }
};

}  // namespace

std::expected<void, HttpFailure> http_get(const std::string& url, const HttpOptions& options,
                                          const BodySink& sink) {
  global_init();
  CurlHandle handle{curl_easy_init()};
  if (!handle.curl) {
    return std::unexpected(HttpFailure{HttpStage::exchange, Error("libcurl não iniciou")});
  }
  CURL* curl = handle.curl;
  Transfer transfer;
  transfer.curl = curl;
  transfer.options = &options;
  transfer.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};
  std::string ca_file = options.ca_file.string();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // https only, for the first request and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
  // Turns a status of 400 or more into a failure, so that the text of an error page does not reach
  // the sink as file content.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  // Zero means no limit on the whole transfer; the head and stall limits still apply.
  if (options.whole.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.whole.count()));
  }
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress is off by default, and without this line on_progress would not be called and neither
  // of its limits would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  transfer.start = Steady::now();
  transfer.last_data = transfer.start;
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) return {};
  // A callback that stops the transfer makes libcurl return a general error, so the cause saved by
  // the callback is looked at first.
  if (transfer.sink_error) {
    return std::unexpected(HttpFailure{HttpStage::body, std::move(*transfer.sink_error)});
  }
  if (transfer.timer_failure) return std::unexpected(std::move(*transfer.timer_failure));
  std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::other;
  // A failed connection has no head yet and counts as exchange; a connection lost during the body
  // counts as body.
  HttpStage stage = transfer.head_done ? HttpStage::body : HttpStage::exchange;
  return std::unexpected(HttpFailure{stage, Error(std::move(text), kind)});
}

namespace {

struct PostTransfer {
  HttpAnswer* answer;
  size_t max_body;
};

size_t on_post_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<PostTransfer*>(user);
  size_t length = size * count;
  HttpAnswer& answer = *transfer->answer;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90 bytes held, a
  // piece of 30 leaves room for 10: those are kept and the answer is marked incomplete. A piece
  // that fits exactly is not a cut.
  size_t room = transfer->max_body - std::min(transfer->max_body, answer.body.size());
  if (length > room) {
    answer.body.append(data, room);
    answer.complete = false;
    return 0;  // ends the transfer; the status is already known
  }
  answer.body.append(data, length);
  return length;
}

}  // namespace

Result<HttpAnswer> http_post(const std::string& url, std::string_view body,
                             const PostOptions& options) {
  global_init();
  CurlHandle handle{curl_easy_init()};
  if (!handle.curl) return fail("libcurl não iniciou");
  CURL* curl = handle.curl;
  HttpAnswer answer;
  PostTransfer transfer{&answer, options.max_body};
  char error_text[CURL_ERROR_SIZE] = {};
  std::string ca_file = options.ca_file.string();
  std::string content_type = "Content-Type: " + options.content_type;
  curl_slist* headers = curl_slist_append(nullptr, content_type.c_str());
  // No "Expect: 100-continue" pause before the body.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it is freed only when the function returns, after the
  // transfer.
  struct HeaderList {
    curl_slist* list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_list{headers};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is not copied, so the caller's bytes must stay valid until the transfer ends. The
  // size is given on its own because a string_view need not end in a null byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed but returned with its status. Error statuses also come back as
  // answers, since CURLOPT_FAILONERROR is not set here.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.whole.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_post_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  // Read before the result is judged, because an answer cut at the limit still needs its status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // Stopping at the size limit looks like a write error to libcurl, yet the caller gets the status
  // and the first max_body bytes, with `complete` false.
  if (code == CURLE_WRITE_ERROR && !answer.complete && answer.status != 0) return answer;
  if (code != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::other;
    return std::unexpected(Error(std::move(text), kind));
  }
  return answer;
}

}  // namespace tovra
