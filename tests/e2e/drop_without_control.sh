#!/usr/bin/env bash
# A drop that nobody dragged. Sala (h1, the tests' client) is a paired computer placed beside
# Cozinha (h2, the program with a display) but does not control Cozinha's screen. It announces a
# drag (DragStart), sends the file's set on a Drop connection and then DragDrop, with Cozinha's
# pointer resting over its desktop: nothing lands on Cozinha's desktop or in its received-files
# folder, and no DragPlaced comes back.
#   drop_without_control.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null || {
    echo "skip: Xvfb ou xdotool indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  for log in "$logs/h2" "$logs/client"; do
    [ -e "$log" ] && { echo "--- $log:" >&2; cat "$log" >&2; }
  done
  exit 1
}

export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
id1=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
TOVRA_NAME=Cozinha "$harness" run h2 "$client" identity >/dev/null
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
echo "{\"placement\":{\"$id1\":{\"edge\":\"left\",\"offset\":0.5,\"at\":5}}}" \
  >"$TOVRA_HOSTS/h2/tovra/settings.json"
desk="$TOVRA_HOSTS/h2/home/Área de Trabalho"
mkdir -p "$desk" "$TOVRA_HOSTS/h2/xdg/config"
echo 'XDG_DESKTOP_DIR="$HOME/Área de Trabalho"' >"$TOVRA_HOSTS/h2/xdg/config/user-dirs.dirs"
received=$TOVRA_HOSTS/h2/recebidos

"$harness" run h2 env TOVRA_DOWNLOADS="$received" "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^tovra rodando como ".*" na porta \([0-9]*\)$/\1/p' "$logs/h2" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "Cozinha não abriu a porta"
"$harness" run h2 xdotool mousemove 400 300

printf 'não pedi isto\n' >"$TOVRA_HOSTS/h1/intruso.txt"
TOVRA_NAME=Sala "$harness" run h1 "$client" dragdrop "$("$harness" addr h2):$port" \
  "$TOVRA_HOSTS/h1/intruso.txt" >"$logs/client" 2>&1 || fail "o cliente falhou"
grep -qxF "conjunto entregue" "$logs/client" || fail "o conjunto não foi enviado"
grep -qxF "fim" "$logs/client" || fail "o cliente não terminou"
if grep -q "^resposta " "$logs/client"; then fail "Cozinha respondeu ao arrasto: $(cat "$logs/client")"; fi
wait_for_line "$logs/h2" "conectado a Sala" || fail "Cozinha não abriu a sessão"
if grep -q "^← 1 arquivo(s) de Sala" "$logs/h2"; then fail "Cozinha pôs o arquivo em algum lugar"; fi
[ -z "$(ls -A "$desk")" ] || fail "algo chegou à mesa: $(ls -A "$desk")"
[ ! -e "$received" ] || [ -z "$(ls -A "$received")" ] || fail "algo chegou aos recebidos"
stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não terminou bem"
pids=()
echo ok
