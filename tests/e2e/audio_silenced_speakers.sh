#!/usr/bin/env bash
# "Silence the computer that sends its sound", between two simulated computers with sound servers
# of their own. Sala (h1) plays a 440-Hz tone into its sink; Quarto (h2) listens with the switch on
# (audio.json, as the sound page writes it). The tone reaches Quarto's sink while Sala's own sink
# falls silent (both recorded from their monitors); with the switch off Sala plays it again; when
# Sala's program is killed while its speakers are silenced they play again at once (its guard);
# and when the guard is killed too and another process has taken the program's pid meanwhile, the
# program's next start still gives them back. A sink of the silencing sinks' name that another
# client loaded on Sala stays through every start.
#   audio_silenced_speakers.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in pulseaudio pactl pacat parec python3; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --sound "$0" "$harness" "$vantiro" "$client" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Quarto:" >&2; cat "$logs/h2" >&2
  echo "--- fluxos de Sala:" >&2; pactl_on h1 list short sink-inputs >&2 || true
  echo "--- saídas de Sala:" >&2; pactl_on h1 list short sinks >&2 || true
  exit 1
}

declare -A ids
ids[h1]=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
ids[h2]=$(TOVRA_NAME=Quarto "$harness" run h2 "$client" identity)
echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Quarto\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
# Quarto's sound preferences, written whole and renamed into place as the program saves them.
quarto_settings() {
  printf '{\n  "listen": true,\n  "mute_source": %s,\n  "volume": 1.0,\n  "since": 1\n}' "$1" \
    >"$TOVRA_HOSTS/h2/tovra/audio.json.new"
  mv "$TOVRA_HOSTS/h2/tovra/audio.json.new" "$TOVRA_HOSTS/h2/tovra/audio.json"
}
quarto_settings true
export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

# The tone, for ever, into Sala's sink; recorders of everything each computer's sink plays.
tone='import math, struct, sys
step = 2 * math.pi * 440 / 48000
block = b"".join(struct.pack("<ff", 0.5 * math.sin(step * i), 0.5 * math.sin(step * i)) for i in range(4800))
while True:
    sys.stdout.buffer.write(block)'
"$harness" run h1 sh -c "python3 -c '$tone' | pacat -p --format=float32le --rate=48000 --channels=2 --latency-msec=20" \
  >"$logs/tone.log" 2>&1 &
pids+=($!)
for host in h1 h2; do
  "$harness" run $host parec -d out.monitor --format=float32le --rate=48000 --channels=2 \
    --latency-msec=10 >"$logs/$host.raw" 2>"$logs/parec-$host.log" &
  pids+=($!)
done

# Waits until the last half second recorded from host $1's sink carries the tone (loud, mostly at
# 440 Hz) or is silent, as $2 says (tone or silence); fails after 30 s, the safety net.
wait_heard() { /usr/bin/python3 "$(dirname "$0")/tone_heard.py" "$logs/$1.raw" "$2" 0.001; }
# Another client's sink, named as the program names its silencing sinks.
pactl_on h1 load-module module-null-sink sink_name=tovra_silencio_outro >/dev/null ||
  fail "o outro programa não conseguiu pôr a saída tovra_silencio_outro em Sala"
foreign_stays() {
  local sinks
  sinks=$(pactl_on h1 list short sinks) || fail "o servidor de som de Sala não listou as saídas $1"
  grep -q $'\ttovra_silencio_outro\t' <<<"$sinks" ||
    fail "a saída tovra_silencio_outro, de outro programa, sumiu $1"
}
# Waits until host $1's sound server lists exactly $2 sinks, for at most 20 s.
wait_sinks() {
  local deadline=$((SECONDS + 20)) sinks
  while ((SECONDS < deadline)); do
    sinks=$(pactl_on "$1" list short sinks) && [ "$(grep -c . <<<"$sinks")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Starts a process that holds pid $1, free since its process ended: the kernel's last pid is set
# just below it, and since other processes of the machine may take it first, it tries again until
# the pid is its own, for at most 5 s. Sets holder. Fails at once, saying why, when the last pid
# cannot be set or another process of the machine holds the pid.
take_pid() {
  local deadline=$((SECONDS + 5))
  while ((SECONDS < deadline)); do
    if kill -0 "$1" 2>/dev/null; then
      echo "FALHOU: o pid $1 é de outro processo da máquina: $(ps -o comm= -p "$1" 2>/dev/null)" >&2
      return 1
    fi
    if ! echo $(($1 - 1)) 2>/dev/null >/proc/sys/kernel/ns_last_pid; then
      echo "FALHOU: não consegui escrever em /proc/sys/kernel/ns_last_pid" >&2
      return 1
    fi
    sleep 600 &
    holder=$!
    [ "$holder" = "$1" ] && { pids+=("$holder"); return 0; }
    kill "$holder"
    wait_bounded "$holder" 5 "fim de um processo que não pegou o pid $1" || true
  done
  echo "FALHOU: outros processos da máquina pegaram antes o pid $1 durante 5 s" >&2
  return 1
}
# Waits until file $1 holds $3 lines matching $2 (fixed text), for at most 20 s.
wait_count() {
  local tries=200
  while ((tries-- > 0)); do
    [ "$(grep -cxF -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

wait_heard h1 tone || fail "o tom não tocou na saída de Sala antes do som ser pedido"
"$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)

silenced="som: mandando o som deste computador para Quarto (alto-falantes daqui em silêncio)"
wait_for_line "$logs/h1" "$silenced" 20 || fail "Sala não calou os próprios alto-falantes"
wait_heard h2 tone || fail "o tom de Sala não saiu na saída de Quarto"
wait_heard h1 silence || fail "a saída de Sala segue tocando com os alto-falantes calados"
# The tone still plays, on the silent sink that the capture records.
sinks=$(pactl_on h1 list short sinks) || fail "o servidor de som de Sala não listou as saídas"
grep -q 'tovra_silencio_[0-9]' <<<"$sinks" || fail "sem a saída muda"
foreign_stays "quando o programa começou"

# Switch off on Quarto: the session starts again without silencing, and Sala plays the tone.
quarto_settings false
wait_count "$logs/h1" "som: mandando o som deste computador para Quarto" 1 ||
  fail "Sala não voltou a mandar o som sem calar os alto-falantes"
wait_heard h1 tone || fail "os alto-falantes de Sala não voltaram a tocar"
wait_sinks h1 2 || fail "a saída muda ficou em Sala"
wait_heard h2 tone || fail "Quarto deixou de ouvir Sala"

# Switch on again, then Sala's program is killed outright: its guard gives the speakers back.
quarto_settings true
wait_count "$logs/h1" "$silenced" 2 || fail "Sala não calou os alto-falantes de novo"
wait_heard h1 silence || fail "a saída de Sala segue tocando na segunda vez"
kill -KILL "$pid_h1" 2>/dev/null || true
wait_bounded "$pid_h1" 10 "fim de Sala com SIGKILL" || (($? != 124)) || fail "Sala não morreu"
wait_heard h1 tone || fail "os alto-falantes de Sala ficaram calados depois que o programa morreu"
wait_sinks h1 2 || fail "a saída muda ficou em Sala depois que o programa morreu"
grep -qxF "som: o Vantiro terminou; os alto-falantes daqui voltaram a tocar" "$logs/h1" ||
  fail "o guarda de Sala não disse que devolveu o som"

# Sala again, silenced again; this time its guard dies with it (both killed), so the speakers stay
# silent until the program starts once more and gives them back (the switch is off by then, so
# the new session leaves them alone). Before that start a process takes the dead program's pid,
# which the silencing sink names.
"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
wait_for_line "$logs/h1" "$silenced" 20 || fail "Sala, de novo, não calou os alto-falantes"
wait_heard h1 silence || fail "a saída de Sala segue tocando na terceira vez"
guard=$(pgrep -P "$pid_h1") || fail "Sala não tem guarda do som"
kill -KILL "$guard" "$pid_h1" 2>/dev/null || true
wait_bounded "$pid_h1" 10 "fim de Sala e do guarda com SIGKILL" || (($? != 124)) ||
  fail "Sala não morreu com o guarda"
sinks=$(pactl_on h1 list sinks) || fail "o servidor de som de Sala não listou as saídas mudas"
left_by=$(sed -n 's/^[[:space:]]*tovra\.pid = "\([0-9]*\)"$/\1/p' <<<"$sinks")
[ "$left_by" = "$pid_h1" ] || fail "a saída muda deixada diz que a fez o pid '$left_by', não $pid_h1"
take_pid "$left_by" || fail "nenhum processo conseguiu o pid $left_by"
quarto_settings false
"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
wait_for_line "$logs/h1" "som: os alto-falantes de out voltaram a tocar (tinham ficado em silêncio)" 20 ||
  fail "Sala não devolveu os alto-falantes que ficaram calados"
wait_heard h1 tone || fail "os alto-falantes de Sala seguem calados depois do recomeço"
wait_sinks h1 2 || fail "a saída muda ficou em Sala depois do recomeço"
foreign_stays "no recomeço"
kill "$holder"
wait_bounded "$holder" 10 "fim do processo que tinha o pid $left_by" || true
wait_for_line "$logs/h1" "som: mandando o som deste computador para Quarto" 20 ||
  fail "Sala não voltou a mandar o som"
wait_heard h2 tone || fail "Quarto deixou de ouvir Sala depois do recomeço"

stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Quarto
pids=("${pids[@]:0:3}")
echo ok
