#!/usr/bin/env bash
# Runs the mDNS daemon's life-cycle tests inside one simulated computer.
#   mdns_daemon.sh HOSTS_SH MDNS_DAEMON_TEST
set -euo pipefail
harness=$1
tests=$2
"$harness" available || exit $?
exec "$harness" with 1 "$harness" run h1 "$tests"
