#!/usr/bin/env bash
# A device that starts before its network has an address (a daemon started at log-in, a lease that
# comes later) is announced once the address comes: the announcement publishes the machine's
# addresses again when they change.
#   mdns_late_network.sh HOSTS_SH MDNS_PEER
set -euo pipefail
harness=$1
peer=$2
source "$(dirname "$0")/lib.sh"

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$harness" "$peer" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

addr=$("$harness" addr h1)
"$harness" run h1 sh -c "ip addr flush dev eth0 && exec \"\$0\" \"\$@\"" \
  "$peer" --id "$ID_A" --name "Sala" --port 4001 --address-check-ms 100 >"$logs/h1" 2>&1 &
p1=$!
"$harness" run h2 "$peer" --id "$ID_B" --name "Cozinha" --port 4002 >"$logs/h2" 2>&1 &
p2=$!
wait_for_line "$logs/h1" "announced aaaaaaaa-run"

"$harness" run h1 ip addr add "$addr/24" dev eth0
wait_for_line "$logs/h2" \
  "Found { id: \"$ID_A\", name: \"Sala\", addrs: [$addr], port: 4001, pairing: false, os: Some(\"linux\") }"

stop_cleanly "$p1" "h1"
stop_cleanly "$p2" "h2"
echo "ok"
