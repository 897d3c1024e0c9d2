#!/usr/bin/env bash
# Sound between two simulated computers, each with a sound server of its own. Sala (h1) plays a
# 440-Hz tone into its sink; Quarto (h2) listens (audio.json), so the tone is heard from Quarto's
# sink (recorded from its monitor) and the delay its statistics report is shown. Switching
# listening off on Quarto ends the stream on both sides and Quarto's sink falls silent.
#   audio_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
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
  exit 1
}

declare -A ids
ids[h1]=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
ids[h2]=$(TOVRA_NAME=Quarto "$harness" run h2 "$client" identity)
echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Quarto\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
printf '{\n  "listen": true,\n  "mute_source": false,\n  "volume": 1.0,\n  "since": 1\n}' \
  >"$TOVRA_HOSTS/h2/tovra/audio.json"
export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000

# The tone, for ever, into Sala's sink; a recorder of everything Quarto's sink plays.
tone='import math, struct, sys
step = 2 * math.pi * 440 / 48000
block = b"".join(struct.pack("<ff", 0.5 * math.sin(step * i), 0.5 * math.sin(step * i)) for i in range(4800))
while True:
    sys.stdout.buffer.write(block)'
"$harness" run h1 sh -c "python3 -c '$tone' | pacat -p --format=float32le --rate=48000 --channels=2 --latency-msec=20" \
  >"$logs/tone.log" 2>&1 &
pids+=($!)
"$harness" run h2 parec -d out.monitor --format=float32le --rate=48000 --channels=2 \
  --latency-msec=10 >"$logs/heard.raw" 2>"$logs/parec.log" &
pids+=($!)

# Waits until the last half second recorded on Quarto carries the tone (loud, mostly at 440 Hz)
# or is silent, as $1 says (tone or silence); fails after 30 s, the safety net. One analyser polls
# the recording (a process start can be slow on a loaded machine).
wait_heard() { /usr/bin/python3 "$(dirname "$0")/tone_heard.py" "$logs/heard.raw" "$1"; }

TOVRA_AUDIO_STATS=1 TOVRA_AUDIO_LOG="$logs/quarto.csv" "$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)

wait_for_match "$logs/h2" '^som: tocando o som de Sala em "' 30 || fail "Quarto não tocou o som de Sala"
wait_for_line "$logs/h1" "som: mandando o som deste computador para Quarto" 10 ||
  fail "Sala não mandou o som"
wait_heard tone || fail "o tom de Sala não saiu na saída de Quarto"
wait_for_match "$logs/h2" '^som de Sala: atraso [0-9]+ ms \(p95 [0-9]+\)' 30 ||
  fail "Quarto não mostrou o atraso"
echo "atraso medido por Quarto: $(grep -E '^som de Sala: atraso' "$logs/h2" | tail -n 1)"
[ "$(head -n 1 "$logs/quarto.csv")" = \
  "t_s,atraso_ms,atraso_p95_ms,alvo_ms,variacao_ms,profundidade_ms,ida_e_volta_ms,saida_ms,recebidos,atrasados,ocultados,cortes,descartados,inseridos,recomecos" ] ||
  fail "o CSV de Quarto não começa com o cabeçalho"
[ "$(wc -l <"$logs/quarto.csv")" -ge 2 ] || fail "o CSV de Quarto não tem linhas"

# Listening off on Quarto (as the sound page writes it): both sides end, Quarto falls silent.
printf '{\n  "listen": false,\n  "mute_source": false,\n  "volume": 1.0,\n  "since": 1\n}' \
  >"$TOVRA_HOSTS/h2/tovra/audio.json.new"
mv "$TOVRA_HOSTS/h2/tovra/audio.json.new" "$TOVRA_HOSTS/h2/tovra/audio.json"
wait_for_line "$logs/h2" "som desligado" 10 || fail "Quarto não desligou o som"
wait_for_line "$logs/h2" "som de Sala encerrado" 10 || fail "Quarto não encerrou a sessão"
wait_for_line "$logs/h1" "som: envio para Quarto encerrado" 10 || fail "Sala não encerrou o envio"
wait_heard silence || fail "a saída de Quarto segue tocando"

stop_cleanly "$pid_h2" Quarto
stop_cleanly "$pid_h1" Sala
pids=("${pids[@]:0:2}")
echo ok
