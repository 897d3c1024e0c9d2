#!/usr/bin/env bash
# Sala's X server is killed: Sala keeps running (its session with Cozinha included), says that
# input sharing stopped, and takes it up again once a server runs on its display again; the mouse
# then crosses to Cozinha as before.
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

"$harness" start-display h1 || fail "o Xvfb de Sala não voltou"
"$harness" monitors h1
wait_for_line "$logs/h1" "$LINE_BACK_X" 20 || fail "Sala não retomou o compartilhamento"

cross_to_cozinha 400
"$harness" run h1 xdotool mousemove_relative 50 30
wait_pointer h2 'x > 20' || fail "o ponteiro de Cozinha não seguiu: $x,$y"
"$harness" run h1 xdotool key ctrl+alt+F12
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "o controle não voltou"

input_stop_pair
echo ok
