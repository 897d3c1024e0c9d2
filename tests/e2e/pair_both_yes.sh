#!/usr/bin/env bash
# Two simulated computers pair: both users say yes, both see the same code, and each peers.json
# holds the other. Pairing again with a device that was renamed replaces its entry.
#   pair_both_yes.sh HOSTS_SH PAIR_PEER
set -euo pipefail
harness=$1
peer=$2
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/pair_lib.sh"

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$harness" "$peer" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

start_pairing h1 Sala h1 --answer yes
p1=$last_pid
start_pairing h2 Cozinha h2 --answer yes
p2=$last_pid
wait_bounded "$p1" 60 "pareamento em h1" || true; wait_bounded "$p2" 60 "pareamento em h2" || true
expect_result "$p1" h1 "ok $(id_of h2) Cozinha"
expect_result "$p2" h2 "ok $(id_of h1) Sala"

code=$(code_of h1)
[[ "$code" =~ ^[0-9]{3}\ [0-9]{3}$ ]] || { echo "FALHOU: código «$code»" >&2; exit 1; }
[ "$code" = "$(code_of h2)" ] || { echo "FALHOU: códigos diferentes" >&2; cat "$logs"/*; exit 1; }
# The name beside the code carries the short id of the key that was proved.
grep -qxF "question Cozinha ($(id_of h2 | cut -c1-8)) / $code" "$logs/h1"
grep -qxF "question Sala ($(id_of h1 | cut -c1-8)) / $code" "$logs/h2"
for h in h1 h2; do
  steps=$(sed -n 's/^step {"step":"\([a-z]*\)".*/\1/p' "$logs/$h" | tr '\n' ' ')
  [ "$steps" = "searching found waiting done " ] || { echo "FALHOU: $h passos $steps" >&2; exit 1; }
done
expect_one_peer h1 "$(id_of h2)" Cozinha
expect_one_peer h2 "$(id_of h1)" Sala

# Again, with the second computer under a new name: its entry is replaced, not doubled.
start_pairing h1 Sala h1-again --answer yes
p1=$last_pid
start_pairing h2 Cozinha h2-again --answer yes --name "Cozinha nova"
p2=$last_pid
wait_bounded "$p1" 60 "pareamento em h1" || true; wait_bounded "$p2" 60 "pareamento em h2" || true
expect_result "$p1" h1-again "ok $(id_of h2) Cozinha nova"
expect_result "$p2" h2-again "ok $(id_of h1) Sala"
expect_one_peer h1 "$(id_of h2)" "Cozinha nova"
expect_one_peer h2 "$(id_of h1)" Sala
echo "ok"
