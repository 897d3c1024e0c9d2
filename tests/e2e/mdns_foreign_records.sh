#!/usr/bin/env bash
# Records announced by another implementation (python3-zeroconf) on a third simulated computer:
# - one that claims a known device's id from another address is delivered as announced, its own
#   address with its own port only, never with the real device's address (the daemon keeps the
#   device's places across records, knowing which proved its key);
# - TXT keys match in any case and the first of a repeated key counts; a missing os reads None;
#   "pair=true" is not pairing mode;
# - one that carries the browsing device's own id is never delivered.
#   mdns_foreign_records.sh HOSTS_SH MDNS_PEER ZEROCONF_ANNOUNCE_PY
set -euo pipefail
harness=$1
peer=$2
announcer=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  /usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { echo "skip: sem python3-zeroconf" >&2; exit 77; }
  exec "$harness" with 3 "$0" "$harness" "$peer" "$announcer" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
readonly ID_C=cccccccc00000000000000000000000000000000000000000000000000000003

"$harness" run h1 "$peer" --id "$ID_A" --name "Sala" --port 4001 >"$logs/h1" 2>&1 &
p1=$!
"$harness" run h2 "$peer" --id "$ID_B" --name "Cozinha" --port 4002 >"$logs/h2" 2>&1 &
p2=$!
wait_for_line "$logs/h1" \
  "Found { id: \"$ID_B\", name: \"Cozinha\", addrs: [10.77.0.12], port: 4002, pairing: false, os: Some(\"linux\") }"

# The record with h1's own id goes first, so that h1 has long resolved it when the others arrive.
"$harness" run h3 /usr/bin/python3 "$announcer" intruso \
  4200 espelho "id=$ID_A" "name=Sala falsa" -- \
  4999 bbbbbbbb-falso "id=$ID_B" "name=Intruso" "pair=0" "os=linux" -- \
  4100 outro "ID=$ID_C" "NAME=primeiro" "name=segundo" "pair=true" >"$logs/h3" 2>&1 &
p3=$!

wait_for_line "$logs/h1" \
  "Found { id: \"$ID_B\", name: \"Intruso\", addrs: [10.77.0.13], port: 4999, pairing: false, os: Some(\"linux\") }"
wait_for_line "$logs/h1" \
  "Found { id: \"$ID_C\", name: \"primeiro\", addrs: [10.77.0.13], port: 4100, pairing: false, os: None }"

stop_cleanly "$p3" "h3"
stop_cleanly "$p1" "h1"
stop_cleanly "$p2" "h2"
if grep -qF "id: \"$ID_A\"" "$logs/h1"; then
  echo "FALHOU: h1 entregou um registo com o seu próprio id" >&2
  cat "$logs/h1" >&2
  exit 1
fi
echo "ok"
