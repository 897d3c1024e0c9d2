#!/usr/bin/env bash
# An independent mDNS client (python3-zeroconf) on a third simulated computer reads the instance,
# host, port, address and the four TXT properties, in their order, of two announcing devices.
#   mdns_independent_client.sh HOSTS_SH MDNS_PEER ZEROCONF_BROWSE_PY
set -euo pipefail
harness=$1
peer=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  /usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { echo "skip: sem python3-zeroconf" >&2; exit 77; }
  exec "$harness" with 3 "$0" "$harness" "$peer" "$client" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

"$harness" run h1 "$peer" --id "$ID_A" --name "Sala" --port 4001 >"$logs/h1" 2>&1 &
p1=$!
"$harness" run h2 "$peer" --id "$ID_B" --name "Cozinha ☕" --port 4002 --pair >"$logs/h2" 2>&1 &
p2=$!

"$harness" run h3 /usr/bin/python3 "$client" 2 >"$logs/h3" 2>&1 &
p3=$!
wait_for_line "$logs/h3" \
  "instance=aaaaaaaa-run._tovra._tcp.local. host=tovra-aaaaaaaa.local. port=4001 addrs=10.77.0.11 txt=[\"id=$ID_A\", \"name=Sala\", \"pair=0\", \"os=linux\"]"
wait_for_line "$logs/h3" \
  "instance=bbbbbbbb-pair._tovra._tcp.local. host=tovra-bbbbbbbb.local. port=4002 addrs=10.77.0.12 txt=[\"id=$ID_B\", \"name=Cozinha ☕\", \"pair=1\", \"os=linux\"]"
wait_bounded "$p3" 30 "cliente mDNS de h3"

stop_cleanly "$p1" "h1"
stop_cleanly "$p2" "h2"
echo "ok"
