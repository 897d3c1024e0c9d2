#!/usr/bin/env bash
# Three simulated computers run the program with shortened intervals. Sala (h1) and Cozinha (h2)
# are paired (each one's peers.json names the other) and both dial at discovery, so their dials
# race: both log "conectado a" and exactly one connection stays. Estranho (h3) lists both in its
# peers.json but is in neither's: it is refused and never gets a session. Then the roles on Sala's
# port: Pair is refused with its text, every feature role reaches its feature's handler. Last,
# Cozinha is frozen (its session on Sala times out), killed and started again (the session comes
# back).
#   daemon_sessions.sh HOSTS_SH VANTIRO DAEMON_CLIENT TEST_PHONE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
phone=$4
source "$(dirname "$0")/lib.sh"

if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 3 "$0" "$harness" "$vantiro" "$client" "$phone" --inside
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Intervals of the test: 300 ms housekeeping, 1.5 s session time-out.
export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_SESSION_TIMEOUT_MS=1500
export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
export TOVRA_TEST_DIAL_ALWAYS=1

declare -A names=([h1]=Sala [h2]=Cozinha [h3]=Estranho) ids
for h in h1 h2 h3; do
  ids[$h]=$(TOVRA_NAME=${names[$h]} "$harness" run "$h" "$client" identity)
done
peers_json() {
  local out="[" sep=""
  for h in "$@"; do
    out+="$sep{\"id\":\"${ids[$h]}\",\"name\":\"${names[$h]}\"}"
    sep=","
  done
  echo "$out]"
}
# A phone paired with Sala, run from Cozinha's machine with a folder of its own.
phone_home="$TOVRA_HOSTS/h2/celular"
celular=$(TOVRA_NAME=Celular "$harness" run h2 env TOVRA_HOME="$phone_home" "$client" identity)
phone_entry="{\"id\":\"$celular\",\"name\":\"Celular\",\"os\":\"android\"}"
echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Cozinha\"},$phone_entry]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
peers_json h1 >"$TOVRA_HOSTS/h2/tovra/peers.json"
peers_json h1 h2 >"$TOVRA_HOSTS/h3/tovra/peers.json"

# start HOST [LOG]: the program in HOST, its output in LOG (default: the host's name).
start() {
  "$harness" run "$1" "$vantiro" >"$logs/${2:-$1}" 2>&1 &
  eval "pid_$1=$!"
}

# Waits until file $1 holds at least $3 lines equal to $2.
wait_for_count() {
  local file=$1 line=$2 count=$3 limit=${4:-20}
  local tries=$((limit * 10))
  while ((tries-- > 0)); do
    (($(grep -cxF -- "$line" "$file" 2>/dev/null || true) >= count)) && return 0
    sleep 0.1
  done
  echo "FALHOU: esperava $count vez(es) em $file a linha: $line" >&2
  cat "$file" >&2
  return 1
}

# Established TCP connections between Sala and Cozinha, seen from Sala.
connections_between() {
  "$harness" run h1 ss -Htn state established dst 10.77.0.12 | wc -l
}

start h1
start h2
wait_for_line "$logs/h1" "Vantiro 0.4.1 iniciando (linux)"
wait_for_line "$logs/h1" "conectado a Cozinha"
wait_for_line "$logs/h2" "conectado a Sala"

# The race settles on one connection, and it stays over several housekeeping passes: no more
# sessions start or end once it has settled. (While it settles, the side whose non-preferred
# session the other shut may log one "desconectado" before the preferred one registers.)
sleep 1.5
n=$(connections_between)
[ "$n" -eq 1 ] || { echo "FALHOU: $n conexões entre Sala e Cozinha" >&2; exit 1; }
settled=$(cat "$logs/h1" "$logs/h2" | grep -cE '^(conectado a|desconectado de) ')
sleep 1.5
n=$(connections_between)
[ "$n" -eq 1 ] || { echo "FALHOU: $n conexões entre Sala e Cozinha depois" >&2; exit 1; }
if [ "$(cat "$logs/h1" "$logs/h2" | grep -cE '^(conectado a|desconectado de) ')" -ne "$settled" ]; then
  echo "FALHOU: as sessões continuaram mudando depois da corrida" >&2
  cat "$logs/h1" "$logs/h2" >&2
  exit 1
fi

# The stranger: refused by both after the handshake, never connected.
start h3
wait_for_line "$logs/h1" "conexão recebida descartada: dispositivo não pareado"
wait_for_line "$logs/h2" "conexão recebida descartada: dispositivo não pareado"
sleep 1
if grep -q '^conectado a' "$logs/h3"; then
  echo "FALHOU: o dispositivo não pareado ganhou uma sessão" >&2
  cat "$logs/h3" >&2
  exit 1
fi

# Roles on Sala's port, from Cozinha's identity.
port=$(sed -n 's/^tovra rodando como "Sala" na porta \([0-9]*\)$/\1/p' "$logs/h1")
role() { "$harness" run h2 "$client" role "10.77.0.11:$port" "$@"; }

out=$(role Pair)
[ "$out" = $'hello Sala Daemon\nfechado' ] || { echo "FALHOU: Pair: $out" >&2; exit 1; }
wait_for_line "$logs/h1" "conexão recebida descartada: pedido de pareamento fora do modo de pareamento"

out=$(role Desk)
expected=$'hello Sala Daemon\nrecebido DeskBye { reason: "este computador não está mandando as telas para você" }'
[ "$out" = "$expected" ] || { echo "FALHOU: Desk: $out" >&2; exit 1; }

# Transfer, Clipboard, Drop and Audio are served (tests/e2e/clip_two_hosts.sh, drag_two_hosts.sh,
# audio_two_hosts.sh).
# The answering roles, each after the first message its peer sends: a measurement with a bad
# secret ends at once; an image stream is declined (no image windows here); a computer's phone
# screen is closed unread (only a paired phone's is shown).
declare -A firsts=(
  [Probe]='{"t":"ProbeHello","token":"123","udp_port":9,"link":{}}'
  [Stream]='{"t":"StreamHello","key":"00","udp_port":9,"width":640,"height":480,"fps":30}'
  [Mirror]='{"t":"MirrorHello","width":720,"height":1600,"codec":"h264"}'
)
declare -A answers=(
  [Probe]=$'hello Sala Daemon\nfechado'
  [Stream]=$'hello Sala Daemon\nrecebido StreamBye'
  [Mirror]=$'hello Sala Daemon\nfechado'
)
declare -A lines=(
  [Probe]="a medição de rede com Cozinha falhou: segredo de medição inválido"
  [Stream]="a imagem de Cozinha não pôde ser mostrada: a janela de imagem não iniciou"
  [Mirror]="a tela de Cozinha não pôde ser mostrada: só a tela de um celular pareado é mostrada aqui"
)
for r in "${!firsts[@]}"; do
  out=$(role "$r" "${firsts[$r]}")
  [ "$out" = "${answers[$r]}" ] || { echo "FALHOU: $r: $out" >&2; exit 1; }
  wait_for_line "$logs/h1" "${lines[$r]}"
done
# The test phone with Cozinha's identity is a computer posing as a phone: never shown.
out=$("$harness" run h2 "$phone" "10.77.0.11:$port" 320x240 </dev/null || true)
case $out in
  fechado:* | recusado:*) ;;
  *) echo "FALHOU: computador como telefone: $out" >&2; exit 1 ;;
esac
# The paired phone goes further: without an interface to show it, it is refused with that reason.
out=$("$harness" run h2 env TOVRA_HOME="$phone_home" "$phone" "10.77.0.11:$port" 320x240 \
  </dev/null || true)
[ "$out" = "recusado: MirrorBye noviewer" ] || { echo "FALHOU: telefone: $out" >&2; exit 1; }
wait_for_line "$logs/h1" "a tela de Celular não pôde ser mostrada: sem interface para mostrar a tela de Celular"
# None of these touched the daemon session.
n=$(connections_between)
[ "$n" -eq 1 ] || { echo "FALHOU: $n conexões entre Sala e Cozinha após os papéis" >&2; exit 1; }

# Cozinha stops answering: Sala's session times out.
kill -STOP "$pid_h2"
wait_for_line "$logs/h1" "desconectado de Cozinha" 10
kill -KILL "$pid_h2"
wait_bounded "$pid_h2" 10 "fim de Cozinha com SIGKILL" || (($? != 124)) || exit 1

# Cozinha comes back: the session is back on both sides.
before=$(grep -cxF "conectado a Cozinha" "$logs/h1")
start h2 h2-again
wait_for_count "$logs/h1" "conectado a Cozinha" $((before + 1))
wait_for_line "$logs/h2-again" "conectado a Sala"

stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
stop_cleanly "$pid_h3" Estranho
echo ok
