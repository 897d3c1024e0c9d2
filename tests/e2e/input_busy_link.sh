#!/usr/bin/env bash
# Control over a slow, busy link, and over a link that carries only one way. Sala (h1) controls
# Cozinha (h2), placed on its right.
#  1. With the program's own Ping period, silence limit (12.5 s) and session time-out, Sala's link
#     is shaped to 300 kbit/s (tbf inside its host). Sala holds Shift there and copies
#     a text of 1,000,000 characters, which fills the link for far longer than the silence limit:
#     no whole message reaches Cozinha meanwhile, but its bytes keep coming. Cozinha lets go of
#     nothing and keeps the control, and a key typed on Sala once the copy is through reaches
#     Cozinha with Shift still held.
#  2. Nothing Sala sends reaches Cozinha any more, while Cozinha's messages still reach Sala: the
#     shaper inside Sala's host lets only packets of at most 80 bytes through, so Sala's
#     acknowledgements leave and every packet with data is dropped. Cozinha ends the control once
#     Sala has been silent for the silence limit (4 s here, with a Ping every 0.3 s) and tells
#     Sala, which gives the pointer and the keyboard back to its own screen: a key typed on Sala
#     then reaches Sala's own display while the session still stands (its time-out is 20 s, and
#     Sala's sends wait 10 s before they fail).
# An X client on Cozinha (x_probe) says what is down there; xev on each display shows the keys.
#   input_busy_link.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  for tool in Xvfb xdotool xev xclip tc; do
    command -v "$tool" >/dev/null || {
      echo "skip: $tool indisponível" >&2
      exit 77
    }
  done
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" --inside
fi

readonly KEY_SHIFT=50 KEY_B=56 KEY_C=54
readonly SILENT_SALA='^Sala não responde há [0-9]+ s; o controle dele aqui terminou e o que ele segurava foi solto$'
readonly ENDED_THERE="Cozinha encerrou o controle de lá; teclado e mouse de volta para cá"

held() { "$harness" run h2 "$probe"; }
shift_held() { held | grep -qE "^teclas:.* $KEY_SHIFT( |\$)"; }
# How many presses of key code $2 xev saw on host $1's display.
presses() {
  local file=$logs/xev
  [ "$1" = h1 ] && file=$logs/xev_h1
  grep -A2 '^KeyPress event' "$file" | grep -c "keycode $2 " || true
}
wait_presses() { # HOST KEYCODE COUNT SECONDS
  local tries=$(($4 * 10))
  while ((tries-- > 0)); do
    (($(presses "$1" "$2") >= $3)) && return 0
    sleep 0.1
  done
  return 1
}

# 1.
INPUT_REAL_TIMES=1 input_start_pair
"$harness" run h1 tc qdisc add dev eth0 root tbf rate 300kbit burst 16kb latency 200ms
cross_to_cozinha 400
"$harness" run h1 xdotool keydown shift
for _ in $(seq 50); do shift_held && break; sleep 0.1; done
shift_held || fail "Shift não chegou a Cozinha: $(held)"

head -c 1000000 /dev/zero | tr '\0' 'x' >"$logs/text"
"$harness" run h1 xclip -selection clipboard -t UTF8_STRING -i <"$logs/text"
copied_at=$(date +%s.%N)
# Until the copy is through, Shift stays down on Cozinha and its control stands. 60 s is the
# safety net: the copy alone needs about 27 s at this rate.
arrived=
for _ in $(seq 300); do
  grep -q '^← área de transferência recebida' "$logs/h2" && { arrived=1; break; }
  grep -qE "$SILENT_SALA" "$logs/h2" && fail "Cozinha deu Sala por calada com o link ocupado"
  shift_held || fail "Cozinha soltou Shift com o link ocupado: $(held)"
  sleep 0.2
done
[ -n "$arrived" ] || fail "a cópia não chegou a Cozinha"
busy_for=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $copied_at }")
awk "BEGIN { exit !($busy_for > 12.5) }" ||
  fail "o link ficou ocupado só ${busy_for} s, menos que o limite de silêncio"
shift_held || fail "Shift não ficou apertado em Cozinha: $(held)"
for line in "$LINE_GIVEN_BACK" "desconectado de Sala"; do
  grep -qxF "$line" "$logs/h2" && fail "Cozinha: $line"
done

"$harness" run h1 xdotool key b
wait_presses h2 "$KEY_B" 1 20 ||
  fail "a tecla digitada em Sala depois da cópia não chegou a Cozinha"
grep -A2 '^KeyPress event' "$logs/xev" | grep -q "keycode $KEY_B (keysym 0x42, B)" ||
  fail "B chegou a Cozinha sem Shift"
"$harness" run h1 xdotool keyup shift
for _ in $(seq 50); do shift_held || break; sleep 0.1; done
shift_held && fail "Shift ficou apertado em Cozinha: $(held)"
input_stop_pair
"$harness" run h1 tc qdisc del dev eth0 root

# 2. A fresh start: nothing of the copy is on its way any more.
export INPUT_SESSION_TIMEOUT_MS=20000 TOVRA_TEST_SILENCE_MS=4000
input_start_pair
# What reaches Sala's own display once its keyboard is not held for another computer.
"$harness" run h1 stdbuf -oL xev -root -event keyboard >"$logs/xev_h1" 2>&1 &
pids+=($!)
cross_to_cozinha 400
"$harness" run h1 xdotool key c
wait_presses h2 "$KEY_C" 1 10 || fail "a tecla de Sala não chegou a Cozinha"
"$harness" run h1 tc qdisc add dev eth0 root tbf rate 1mbit burst 80 limit 3000
cut_at=$(date +%s.%N)
wait_for_match "$logs/h2" "$SILENT_SALA" 15 || fail "Cozinha não encerrou o controle de Sala calada"
wait_for_line "$logs/h1" "$ENDED_THERE" 3 || fail "Sala não soube que o controle acabou"
(($(presses h1 "$KEY_C") == 0)) || fail "a tecla para Cozinha chegou também à tela de Sala"
"$harness" run h1 xdotool key c
wait_presses h1 "$KEY_C" 1 5 || fail "a tecla digitada em Sala não chegou à tela de Sala"
back_after=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $cut_at }")
for line in "desconectado de Cozinha" "desconectado de Sala"; do
  grep -qxF "$line" "$logs/h1" "$logs/h2" && fail "o controle só voltou com o fim da sessão"
done
"$harness" run h1 tc qdisc del dev eth0 root
input_stop_pair
echo "link ocupado ${busy_for} s sem soltar nada; teclado de volta a Sala ${back_after} s depois do corte"
echo ok
