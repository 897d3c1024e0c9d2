#!/usr/bin/env bash
# Nothing stays held on the controlled computer, however things end. Sala controls Cozinha and
# holds Shift, B and the left button there:
#  1. Sala stops dead (SIGSTOP): B, which Cozinha's server would repeat, goes up within a second
#     or so; Shift and the button, which do not repeat, stay for now.
#  2. Cozinha is ended (SIGTERM): it lets go of everything it injected before it exits.
#  3. Sala is ended (SIGTERM) while it controls Cozinha: Cozinha gets its Leave and lets go.
#  4. Sala's network link goes down while it controls Cozinha: once Sala has been silent for the
#     silence limit (12.5 s), Cozinha lets go of everything and ends that control, though its
#     session with Sala stands until its time-out.
# An X client on Cozinha (x_probe) says what is down there.
#   input_held_at_exit.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xev >/dev/null || {
    echo "skip: Xvfb, xdotool ou xev indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" --inside
fi

readonly KEY_SHIFT=50 KEY_B=56
# Long enough that Cozinha never ends the session while Sala is stopped or cut off: what goes up
# then is the silence's doing alone.
export INPUT_SESSION_TIMEOUT_MS=30000

held() { "$harness" run h2 "$probe"; }
# Waits until Cozinha's probe output matches (grep -E) $1.
wait_held() {
  local pattern=$1 tries=100
  while ((tries-- > 0)); do
    held | grep -qE "$pattern" && return 0
    sleep 0.05
  done
  return 1
}
nothing_held() { wait_held '^teclas:$' && wait_held '^botões:$'; }

hold_on_cozinha() {
  cross_to_cozinha 400
  "$harness" run h1 xdotool keydown shift keydown b mousedown 1
  wait_held "^teclas:.* $KEY_SHIFT( |$)" && wait_held "^teclas:.* $KEY_B( |$)" &&
    wait_held '^botões: 1$' || fail "Shift, B e o botão não chegaram a Cozinha: $(held)"
}

# 1 and 2.
input_start_pair
hold_on_cozinha
kill -STOP "$pid_h1"
wait_held "^teclas: $KEY_SHIFT\$" || { kill -CONT "$pid_h1"; fail "B ficou apertado: $(held)"; }
held | grep -q '^botões: 1$' || { kill -CONT "$pid_h1"; fail "o botão não ficou: $(held)"; }
# Sala goes on: its repeats of B, still held there, press B again over there.
kill -CONT "$pid_h1"
wait_held "^teclas:.* $KEY_B( |\$)" || fail "as repetições de Sala não voltaram a apertar B"
stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não terminou bem"
nothing_held || fail "ficou algo apertado ao terminar Cozinha: $(held)"
"$harness" run h1 xdotool keyup b keyup shift mouseup 1
stop_cleanly "$pid_h1" Sala
pids=()

# 3.
input_start_pair
hold_on_cozinha
stop_cleanly "$pid_h1" Sala
wait_for_line "$logs/h2" "$LINE_GIVEN_BACK" 10 || fail "Cozinha não recebeu o Leave de Sala"
nothing_held || fail "ficou algo apertado em Cozinha depois do fim de Sala: $(held)"
"$harness" run h1 xdotool keyup b keyup shift mouseup 1
stop_cleanly "$pid_h2" Cozinha
pids=()
rm -rf "$logs"

# 4.
input_start_pair
hold_on_cozinha
"$harness" run h1 ip link set eth0 down
down_at=$(date +%s.%N)
wait_for_match "$logs/h2" \
  '^Sala não responde há 1[2-9] s; o controle dele aqui terminou e o que ele segurava foi solto$' 25 ||
  fail "Cozinha não soltou o que Sala segurava quando Sala se calou: $(held)"
nothing_held || fail "ficou algo apertado em Cozinha com Sala fora do ar: $(held)"
let_go_after=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $down_at }")
grep -qxF "desconectado de Sala" "$logs/h2" && fail "Cozinha só soltou com o fim da sessão"
grep -qxF "$LINE_GIVEN_BACK" "$logs/h2" && fail "Cozinha recebeu um Leave com Sala fora do ar"
"$harness" run h1 ip link set eth0 up
"$harness" run h1 xdotool keyup b keyup shift mouseup 1
stop_cleanly "$pid_h1" Sala
stop_cleanly "$pid_h2" Cozinha
pids=()
rm -rf "$logs"
echo "Shift e o botão soltos em Cozinha ${let_go_after} s depois da queda do link de Sala"
echo ok
