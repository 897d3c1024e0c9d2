#!/usr/bin/env bash
# Sala's X server is killed: Sala keeps running (its session with Cozinha included), says that
# input sharing stopped, and takes it up again once a server runs on its display again; the mouse
# then crosses to Cozinha as before. Meanwhile, for 8 s, a server that answers the set-up and goes
# away at the first request holds the display: Sala's openings there cost it a few threads, which
# stay, and no descriptor.
#   input_x_server_restart.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
input_enter_harness "$@"

readonly LINE_LOST="o servidor X foi embora: compartilhamento de teclado e mouse parado até ele voltar"
readonly LINE_BACK_X="servidor X de volta: compartilhamento de teclado e mouse retomado"

export TOVRA_TEST_X_RETRY_MS=200
input_start_pair

# The display number stays this run's while its server is down: the server comes back on it.
"$harness" stop-display h1
wait_for_line "$logs/h1" "$LINE_LOST" 10 || fail "Sala não disse que o servidor X foi embora"
sleep 0.5
kill -0 "$pid_h1" 2>/dev/null || fail "Sala terminou junto com o servidor X"

[ "$(readlink "/proc/$pid_h1/exe")" = "$(readlink -f "$vantiro")" ] || fail "não achei o processo de Sala"
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$pid_h1/status"; }
descriptors() { ls "/proc/$pid_h1/fd" | wc -l; }
base_threads=$(threads) base_fds=$(descriptors)
display=$(cat "$TOVRA_HOSTS/h1/display")
python3 "$(dirname "$0")/x_cut_server.py" "/tmp/.X11-unix/X${display#:}" "$logs/cut" &
pid_cut=$!
sleep 8
kill -TERM "$pid_cut"
wait "$pid_cut" || true
cut=$(cat "$logs/cut" 2>/dev/null || echo 0)
echo "aberturas cortadas: $cut; threads $base_threads → $(threads), descritores $base_fds → $(descriptors)"
((cut >= 1)) || fail "Sala não tentou abrir o display do servidor que cai"
(($(threads) <= base_threads + 6)) || fail "threads demais depois das aberturas cortadas"
(($(descriptors) <= base_fds)) || fail "descritores ficaram depois das aberturas cortadas"
kill -0 "$pid_h1" 2>/dev/null || fail "Sala terminou com as aberturas cortadas"

"$harness" start-display h1 || fail "o Xvfb de Sala não voltou"
"$harness" monitors h1
# The pause after the last opening cut short comes first.
wait_for_line "$logs/h1" "$LINE_BACK_X" 40 || fail "Sala não retomou o compartilhamento"

cross_to_cozinha 400
"$harness" run h1 xdotool mousemove_relative 50 30
wait_pointer h2 'x > 20' || fail "o ponteiro de Cozinha não seguiu: $x,$y"
"$harness" run h1 xdotool key ctrl+alt+F12
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "o controle não voltou"

input_stop_pair
echo ok
