#!/usr/bin/env bash
# Pairing runs that end by their limit or a cancel, each with its own text and no change to
# peers.json: nobody in pairing mode within the limit, a cancel before and during the search, and
# a cancel after the local yes (the other device, answering yes later, must not pair either), and
# a cancel while a stranger trickles handshakes into the pairing port (the run ends at once, not
# when the stranger stops).
#   pair_cancel.sh HOSTS_SH PAIR_PEER DAEMON_CLIENT
set -euo pipefail
harness=$1
peer=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pair_lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$harness" "$peer" "$client" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

alone() {
  local name=$1 want=$2
  shift 2
  echo "-- $name"
  start_pairing h1 Sala "$name" "$@"
  expect_result "$last_pid" "$name" "$want"
  expect_no_peers h1
}
alone limit "failed nenhum dispositivo em modo de pareamento apareceu a tempo" --time-limit-ms 1500
alone cancel-at-start "failed pareamento cancelado" --cancel-at-start
alone cancel-searching "failed pareamento cancelado" --cancel-after-ms 500
grep -q '^step {"step":"searching","port":[0-9]*}$' "$logs/cancel-searching"

echo "-- cancel while a stranger trickles"
start_pairing h1 Sala trickled --cancel-after-ms 2500
p1=$last_pid
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^step {"step":"searching","port":\([0-9]*\)}$/\1/p' "$logs/trickled")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FALHOU: sem porta de pareamento" >&2; cat "$logs/trickled" >&2; exit 1; }
"$harness" run h2 "$client" trickle "$("$harness" addr h1):$port" 6 20 >"$logs/stranger" 2>&1 &
stranger=$!
expect_result "$p1" trickled "failed pareamento cancelado"
kill -0 "$stranger" 2>/dev/null || { echo "FALHOU: o cancelamento esperou o estranho" >&2; exit 1; }
kill "$stranger" 2>/dev/null || true
wait_bounded "$stranger" 10 "fim do estranho" || true
expect_no_peers h1

echo "-- cancel after yes"
start_pairing h1 Sala after-yes-h1 --answer yes --cancel-on waiting
p1=$last_pid
start_pairing h2 Cozinha after-yes-h2 --answer yes --answer-after-peer-left
p2=$last_pid
expect_result "$p1" after-yes-h1 "failed pareamento cancelado"
expect_result "$p2" after-yes-h2 "failed o outro dispositivo saiu do pareamento"
expect_no_peers h1
expect_no_peers h2
echo "ok"
