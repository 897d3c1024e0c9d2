#!/usr/bin/env bash
# A stranger trickles: h3 keeps forty connections open to one computer's daemon port, each sending
# a frame one byte every half second, well within the per-read time-out. Meanwhile the paired
# computer dials in and gets its session, while the stranger is still at it; the trickled
# connections are cut at their deadline. Of the two paired computers, the one whose id sorts
# last is the one under attack: the other dials it, and it never dials out during the test.
# Last, the paired computer opens an image-stream connection and sends nothing: the target lets it
# go when its 20-s wait for the first message is over.
#   daemon_hostile_peers.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
export LC_ALL=C
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 3 "$0" "$harness" "$vantiro" "$client" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

declare -A names=([h1]=Sala [h2]=Cozinha) ids
for h in h1 h2; do ids[$h]=$(TOVRA_NAME=${names[$h]} "$harness" run "$h" "$client" identity); done
if [[ "${ids[h1]}" < "${ids[h2]}" ]]; then dialler=h1 target=h2; else dialler=h2 target=h1; fi
for h in h1 h2; do
  other=$([ "$h" = h1 ] && echo h2 || echo h1)
  echo "[{\"id\":\"${ids[$other]}\",\"name\":\"${names[$other]}\"}]" >"$TOVRA_HOSTS/$h/tovra/peers.json"
done

# The target's housekeeping never runs during the test, so it never dials out itself.
TOVRA_TEST_HOUSEKEEPING_MS=600000 \
  "$harness" run "$target" "$vantiro" >"$logs/target" 2>&1 &
pid_target=$!
wait_for_line "$logs/target" "Vantiro 0.4.1 iniciando (linux)"
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^tovra rodando como ".*" na porta \([0-9]*\)$/\1/p' "$logs/target")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FALHOU: sem porta" >&2; cat "$logs/target" >&2; exit 1; }

target_addr=$("$harness" addr "$target")
"$harness" run h3 "$client" trickle "$target_addr:$port" 40 20 >"$logs/stranger" 2>&1 &
pid_stranger=$!
sleep 1

TOVRA_TEST_HOUSEKEEPING_MS=300 \
  "$harness" run "$dialler" "$vantiro" >"$logs/dialler" 2>&1 &
pid_dialler=$!
wait_for_line "$logs/target" "conectado a ${names[$dialler]}"
wait_for_line "$logs/dialler" "conectado a ${names[$target]}"
kill -0 "$pid_stranger" 2>/dev/null || {
  echo "FALHOU: a sessão só veio depois que o estranho parou" >&2
  exit 1
}
wait_for_line "$logs/target" "conexão recebida descartada: prazo da conexão esgotado"

kill "$pid_stranger" 2>/dev/null || true
wait_bounded "$pid_stranger" 10 "fim do estranho" || true

quiet=$("$harness" run "$dialler" "$client" quiet "$target_addr:$port" Stream 25)
[ "$quiet" = "fechada pelo outro lado" ] || {
  echo "FALHOU: a conexão de imagem calada não foi encerrada em 25 s: $quiet" >&2
  cat "$logs/target" >&2
  exit 1
}
wait_for_line "$logs/target" "a imagem de ${names[$dialler]} não pôde ser mostrada: Resource temporarily unavailable"
stop_cleanly "$pid_dialler" "${names[$dialler]}"
stop_cleanly "$pid_target" "${names[$target]}"
echo ok
