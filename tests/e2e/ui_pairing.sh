#!/usr/bin/env bash
# Two simulated computers pair through the interface's commands: each starts the run with
# "parear_iniciar" and confirms with "parear_responder" when the code shows; both see the same
# code and each ends paired with the other. Then a cancel through "parear_cancelar" during each
# step ends the run on that computer without pairing, and a run started again afterwards works.
#   ui_pairing.sh HOSTS_SH UI_BRIDGE_PEER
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

# Starts the peer on host $1 as device $2, output in $logs/$3; the rest are its arguments.
start() {
  local host=$1 name=$2 out=$3
  shift 3
  TOVRA_NAME=$name "$harness" run "$host" "$peer" "$@" >"$logs/$out" 2>&1 &
  last_pid=$!
}
# Requires the last result line of $logs/$1 to be "result $2".
expect_result() {
  local got
  got=$(grep '^result ' "$logs/$1" | tail -n 1)
  [ "$got" = "result $2" ] || { echo "FALHOU: $1: «$got», esperava «result $2»" >&2; cat "$logs/$1" >&2; exit 1; }
}
steps_of() { sed -n 's/^event pareamento {"step":"\([a-z]*\)".*/\1/p' "$logs/$1" | tr '\n' ' '; }
code_of() { sed -n 's/^event pareamento {"step":"found",.*"code":"\([0-9 ]*\)".*/\1/p' "$logs/$1"; }
id_of() { sed -n 's/^id //p' "$logs/$1" | head -n 1; }

yes='{"sim":true}'
start h1 Sala h1 --on found parear_responder "$yes"
p1=$last_pid
start h2 Cozinha h2 --on found parear_responder "$yes"
p2=$last_pid
wait_bounded "$p1" 60 "pareamento em h1" || true; wait_bounded "$p2" 60 "pareamento em h2" || true
expect_result h1 "done Cozinha ($(id_of h2 | cut -c1-8))"
expect_result h2 "done Sala ($(id_of h1 | cut -c1-8))"
for h in h1 h2; do
  [ "$(steps_of $h)" = "searching found waiting done " ] || { echo "FALHOU: $h: $(steps_of $h)" >&2; exit 1; }
done
[ -n "$(code_of h1)" ] && [ "$(code_of h1)" = "$(code_of h2)" ] || { echo "FALHOU: códigos" >&2; exit 1; }
grep -q "$(id_of h2)" "$TOVRA_HOSTS/h1/tovra/peers.json"
grep -q "$(id_of h1)" "$TOVRA_HOSTS/h2/tovra/peers.json"

# Cancel while searching (no other computer), then start again: the new run searches anew and
# is cancelled too; no step of the first run comes after the second began.
start h1 Sala h1-searching --on searching parear_cancelar '{}' --restart-after-cancel
p1=$last_pid
wait_bounded "$p1" 60 "pareamento cancelado em h1" || true
expect_result h1-searching "failed pareamento cancelado"
[ "$(steps_of h1-searching)" = "searching failed searching failed " ] || { echo "FALHOU: $(steps_of h1-searching)" >&2; exit 1; }
if sed -n '/"run":2/,$p' "$logs/h1-searching" | grep -q '"run":1'; then
  echo "FALHOU: um passo do primeiro pareamento depois do segundo" >&2; exit 1
fi

# Cancel while the code shows on one computer, and after its yes on the other.
start h1 Sala h1-found --on found parear_cancelar '{}'
p1=$last_pid
start h2 Cozinha h2-found
p2=$last_pid
wait_bounded "$p1" 60 "pareamento em h1" || true; wait_bounded "$p2" 60 "pareamento em h2" || true
# The open question answers no at once: the run ends as a local refusal (or as cancelled when it
# saw the cancel first).
grep -Eqx 'result failed (pareamento recusado aqui|pareamento cancelado)' "$logs/h1-found" ||
  { echo "FALHOU: h1-found" >&2; cat "$logs/h1-found" >&2; exit 1; }
grep -q '^result failed' "$logs/h2-found" || { echo "FALHOU: h2-found" >&2; cat "$logs/h2-found" >&2; exit 1; }
echo "ok"
