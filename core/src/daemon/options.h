// The daemon's intervals and time-outs, and the limits of its listener. One value made at start and
// read without a lock by every daemon thread; tests shorten the times, and the program reads test
// overrides from TOVRA_TEST_* variables (daemon_options_from_env).
#pragma once

#include <chrono>
#include <cstddef>

#include "kit/clock.h"
#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

struct DaemonOptions {
  // Time between two housekeeping passes (Ping, re-dial, monitors, layout).
  std::chrono::milliseconds housekeeping_interval{5000};
  // A daemon session that receives nothing for this long ends.
  std::chrono::milliseconds session_timeout{20000};
  // A session that has received nothing for longer than this (two and a half Ping periods, so one
  // lost or late Ping is forgiven) counts as silent: input does not cross into its computer, and
  // control of it comes back here. The session itself lasts until its time-out.
  std::chrono::milliseconds silence_limit{12500};
  // How long a new connection has for its handshake and Hello: an accepted one from its accept,
  // a dialled one from the start of its handshake, whatever the peer trickles. Also the receive
  // time-out the handshake leaves on the socket.
  std::chrono::milliseconds handshake_timeout{10000};
  // TCP connect time-out per address when dialling.
  std::chrono::milliseconds connect_timeout{3000};
  // How long a received message may take from its first byte, and from every MAX_CHUNK bytes of
  // it (ChannelOptions::message_limit), on every connection the daemon accepts or dials.
  std::chrono::milliseconds message_limit{30000};
  // Accepted connections that have not finished their handshake, paired check and Hello at one
  // time; a connection over the limit is closed at once.
  std::size_t max_pending_handshakes = 32;
  // Of those, the most that may come from one address, so that a host that opens many and
  // trickles leaves room for the devices at other addresses.
  std::size_t max_pending_per_source = 4;
  // Connections past their Hello served at one time, of every peer and role together; at the
  // limit an accepted connection is closed at once, before any thread is started for it. Each
  // peer has its own, smaller, bound per role as well (role_connection_bound, accept.h).
  std::size_t max_served_connections = 256;
  // Tests only: dial every newly discovered paired device whatever the id order, so that both
  // sides dial at once.
  bool dial_at_discovery_always = false;
  // The clock the housekeeping loop sleeps on. Never null; outlives the daemon.
  Clock* clock = &SystemClock::instance();

  ChannelOptions channel_options() const;
};

// The defaults with the test overrides of the environment applied, each a whole number of
// milliseconds unless said otherwise:
//   TOVRA_TEST_HOUSEKEEPING_MS, TOVRA_TEST_SESSION_TIMEOUT_MS, TOVRA_TEST_SILENCE_MS,
//   TOVRA_TEST_HANDSHAKE_TIMEOUT_MS, TOVRA_TEST_MESSAGE_LIMIT_MS,
//   TOVRA_TEST_CONNECT_TIMEOUT_MS, TOVRA_TEST_MAX_PENDING_HANDSHAKES (a count),
//   TOVRA_TEST_DIAL_ALWAYS (present: dial_at_discovery_always).
// A value that is not a positive whole number fails with a text naming the variable.
[[nodiscard]] Result<DaemonOptions> daemon_options_from_env();

}  // namespace tovra
