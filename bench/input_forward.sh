#!/usr/bin/env bash
# The forwarding delay of input sharing, in two simulated computers with displays
# (tests/harness): once Sala controls Cozinha, input_forward_probe moves Sala's pointer by XTest
# 1000 times 1 ms apart (a 1000 Hz mouse) and reports the delay until Cozinha's server shows each
# move (median, 99th percentile) beside the same moves seen by Sala's own server, and how many
# Input moves per second reach Cozinha after the forwarder's merging.
#   bench/input_forward.sh VANTIRO PROBE [MOVES]     (needs root; exits 77 without the harness)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/harness/hosts.sh
vantiro=$(realpath "$1")
probe=$(realpath "$2")
moves=${3:-1000}
client=

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xev >/dev/null || {
    echo "skip: Xvfb, xdotool ou xev indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$vantiro" "$probe" "$moves" --inside
fi

source "$here/../tests/e2e/lib.sh"
source "$here/../tests/e2e/input_lib.sh"
source "$here/bench_lib.sh"
input_identity() { first_identity "$1" "$2" "$vantiro"; }

input_start_pair
cross_to_cozinha 400
# Cozinha's pointer away from its edges, so 1000 px to the right stay on its screen.
"$harness" run h1 xdotool mousemove_relative 100 0
wait_pointer h2 'x > 50' || fail "o ponteiro de Cozinha não seguiu"
"$probe" "$(cat "$TOVRA_HOSTS/h1/display")" "$(cat "$TOVRA_HOSTS/h2/display")" "$moves" ||
  fail "a sonda falhou"
input_stop_pair
