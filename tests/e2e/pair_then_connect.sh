#!/usr/bin/env bash
# Two simulated computers pair (both users say yes), then each starts the program: with nothing
# written by hand, the two daemons find each other and open their session by themselves.
#   pair_then_connect.sh HOSTS_SH PAIR_PEER VANTIRO
set -euo pipefail
harness=$1
peer=$2
vantiro=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pair_lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$harness" "$peer" "$vantiro" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

start_pairing h1 Sala pair-h1 --answer yes
p1=$last_pid
start_pairing h2 Cozinha pair-h2 --answer yes
p2=$last_pid
wait_bounded "$p1" 60 "pareamento em h1" || true; wait_bounded "$p2" 60 "pareamento em h2" || true
expect_result "$p1" pair-h1 "ok $(id_of pair-h2) Cozinha"
expect_result "$p2" pair-h2 "ok $(id_of pair-h1) Sala"

export TOVRA_TEST_HOUSEKEEPING_MS=300
for h in h1 h2; do
  "$harness" run "$h" "$vantiro" >"$logs/$h" 2>&1 &
  eval "pid_$h=$!"
done
wait_for_line "$logs/h1" "conectado a Cozinha"
wait_for_line "$logs/h2" "conectado a Sala"
stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
echo "ok"
