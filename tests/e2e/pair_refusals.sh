#!/usr/bin/env bash
# Pairings that end without pairing, each with its own text and no change to peers.json: yes and
# no, no and yes, a user who never answers, and a device that says Hello as a daemon.
#   pair_refusals.sh HOSTS_SH PAIR_PEER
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

# Runs one scenario: $1 its name, $2 and $3 the arguments of h1 and h2, $4 and $5 the results.
scenario() {
  local name=$1 args1=$2 args2=$3 want1=$4 want2=$5
  echo "-- $name"
  # shellcheck disable=SC2086
  start_pairing h1 Sala "$name-h1" $args1
  local p1=$last_pid
  # shellcheck disable=SC2086
  start_pairing h2 Cozinha "$name-h2" $args2
  local p2=$last_pid
  expect_result "$p1" "$name-h1" "$want1"
  expect_result "$p2" "$name-h2" "$want2"
  expect_no_peers h1
  expect_no_peers h2
}

scenario yes-no "--answer yes" "--answer no" \
  "failed o outro dispositivo recusou o pareamento" "failed pareamento recusado aqui"
scenario no-yes "--answer no" "--answer yes" \
  "failed pareamento recusado aqui" "failed o outro dispositivo recusou o pareamento"
scenario silent "--answer yes --answer-timeout-ms 1500" "--answer silent" \
  "failed o outro dispositivo não respondeu a tempo" "failed pareamento recusado aqui"

echo "-- daemon"
start_pairing h1 Sala daemon-h1 --answer yes
p1=$last_pid
start_pairing h2 Cozinha daemon-h2 --daemon-hello
p2=$last_pid
expect_result "$p1" daemon-h1 "failed o outro dispositivo não está em modo de pareamento"
wait_bounded "$p2" 60 "pareamento de daemon-h2"
grep -qxF "hello Daemon sent" "$logs/daemon-h2"
if grep -q '^question' "$logs/daemon-h1"; then
  echo "FALHOU: a pergunta foi feita a um daemon" >&2
  exit 1
fi
expect_no_peers h1
expect_no_peers h2
echo "ok"
