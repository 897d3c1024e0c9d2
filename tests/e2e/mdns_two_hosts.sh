#!/usr/bin/env bash
# Two simulated computers announce themselves, one of them in pairing mode, and each browse
# delivers the other's record with its address, port, pairing flag and os, never its own.
#   mdns_two_hosts.sh HOSTS_SH MDNS_PEER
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

"$harness" run h1 "$peer" --id "$ID_A" --name "Sala" --port 4001 >"$logs/h1" 2>&1 &
p1=$!
"$harness" run h2 "$peer" --id "$ID_B" --name 'Cozinha "2" ☕' --port 4002 --pair >"$logs/h2" 2>&1 &
p2=$!

wait_for_line "$logs/h1" "announced aaaaaaaa-run"
wait_for_line "$logs/h2" "announced bbbbbbbb-pair"
wait_for_line "$logs/h1" \
  "Found { id: \"$ID_B\", name: \"Cozinha \\\"2\\\" ☕\", addrs: [10.77.0.12], port: 4002, pairing: true, os: Some(\"linux\") }"
wait_for_line "$logs/h2" \
  "Found { id: \"$ID_A\", name: \"Sala\", addrs: [10.77.0.11], port: 4001, pairing: false, os: Some(\"linux\") }"

stop_cleanly "$p1" "h1"
stop_cleanly "$p2" "h2"

# Each browse also resolved its own instance (on lo and on eth0); it must never be delivered.
for own in "h1 $ID_A" "h2 $ID_B"; do
  set -- $own
  if grep -qF "id: \"$2\"" "$logs/$1"; then
    echo "FALHOU: $1 entregou o seu próprio registo" >&2
    cat "$logs/$1" >&2
    exit 1
  fi
done
grep -qxF stopped "$logs/h1" && grep -qxF stopped "$logs/h2"
echo "ok"
