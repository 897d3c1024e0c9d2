/*
 * Builds the daemon's options from their defaults and the environment's overrides, stopping at the
 * first invalid number, and derives from them the time limits given to each channel.
 */
#include "daemon/options.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kit/env.h"

namespace tovra {

// The handshake time-out serves twice, as the receive time-out and as the limit on the opening, so
// a peer that trickles bytes cannot stretch it.
ChannelOptions DaemonOptions::channel_options() const {
  ChannelOptions options;
  options.connect_timeout = connect_timeout;
  options.recv_timeout = handshake_timeout;
  options.opening_limit = handshake_timeout;
  options.message_limit = message_limit;
  return options;
}

namespace {

// None when the variable is absent; an error when it is not a positive whole number.
Result<std::optional<uint64_t>> positive_number(const char* name) {
  auto text = env_text(name);
  if (!text) return std::optional<uint64_t>{};
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [rest, error] = std::from_chars(text->data(), end, value);
  // Parsing has to use up the whole text: "500ms" stops at the "m" and fails, as do "-5", "0" and
  // anything above 86400000.
  if (error != std::errc{} || rest != end || value == 0 || value > 86'400'000) {
    return fail(fmt::format("{} inválido: \"{}\"", name, *text));
  }
  return std::optional<uint64_t>{value};
}

}  // namespace

Result<DaemonOptions> daemon_options_from_env() {
  DaemonOptions options;
  // Pairs a variable with the field it overrides; the pointers lead into the local options above,
  // which outlive the loop.
  struct Duration {
    const char* name;
    std::chrono::milliseconds* target;
  };
  for (auto [name, target] :
       {Duration{"TOVRA_TEST_HOUSEKEEPING_MS", &options.housekeeping_interval},
        Duration{"TOVRA_TEST_SESSION_TIMEOUT_MS", &options.session_timeout},
        Duration{"TOVRA_TEST_SILENCE_MS", &options.silence_limit},
        Duration{"TOVRA_TEST_HANDSHAKE_TIMEOUT_MS", &options.handshake_timeout},
        Duration{"TOVRA_TEST_MESSAGE_LIMIT_MS", &options.message_limit},
        Duration{"TOVRA_TEST_CONNECT_TIMEOUT_MS", &options.connect_timeout}}) {
    auto value = positive_number(name);
    if (!value) return std::unexpected(value.error());
    // Two layers: the result holds an optional, and an empty one (variable absent) leaves the
    // default in place.
    if (*value) *target = std::chrono::milliseconds(**value);
  }
  auto pending = positive_number("TOVRA_TEST_MAX_PENDING_HANDSHAKES");
  if (!pending) return std::unexpected(pending.error());
  if (*pending) options.max_pending_handshakes = static_cast<std::size_t>(**pending);
  // Only presence counts here, so there is no text to parse and no error to return.
  options.dial_at_discovery_always = env_present("TOVRA_TEST_DIAL_ALWAYS");
  return options;
}

}  // namespace tovra
