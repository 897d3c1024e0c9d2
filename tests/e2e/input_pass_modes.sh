#!/usr/bin/env bash
# How the pointer passes Sala's right edge to Cozinha, one scenario per start of the pair with
# its own settings.json: at the first touch ("mode":"touch"), only while Ctrl is held on Sala
# ("mode":"ctrl"), and near a corner, which blocks the crossing while "corners" is on. Moves that
# must not cross come first; the later crossing then shows, by where Cozinha's pointer enters,
# that they did not.
#   input_pass_modes.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
input_enter_harness "$@"

pushes() { # Y COUNT: COUNT pushes of 10 px against Sala's right edge at height Y
  local y=$1 count=$2 _
  "$harness" run h1 xdotool mousemove 3839 "$y"
  for ((i = 0; i < count; i++)); do "$harness" run h1 xdotool mousemove_relative 10 0; done
}

# Waits for the crossing and fails unless Cozinha's pointer entered at the left edge near height $1.
expect_entry_at() {
  local want=$1
  wait_for_line "$logs/h1" "$LINE_CONTROL_OUT" 10 || fail "o controle não passou"
  wait_for_line "$logs/h2" "$LINE_CONTROL_IN" 10 || fail "Cozinha não recebeu o controle"
  wait_pointer h2 "x <= 2 && y >= $want - 5 && y <= $want + 5" ||
    fail "ponteiro de Cozinha em $x,$y, não na entrada à altura $want"
  [ "$(grep -cxF -- "$LINE_CONTROL_OUT" "$logs/h1")" -eq 1 ] || fail "o controle passou mais de uma vez"
}

touch_one_move() {
  "$harness" run h1 xdotool mousemove 3700 600
  "$harness" run h1 xdotool mousemove_relative 200 0
  expect_entry_at 600
}

ctrl_only_while_held() {
  pushes 300 6
  "$harness" run h1 xdotool keydown ctrl
  pushes 600 1
  expect_entry_at 600
  "$harness" run h1 xdotool keyup ctrl
}

corner_blocks() {
  pushes 10 6
  pushes 1070 6
  pushes 600 6
  expect_entry_at 600
}

corner_free() {
  pushes 10 6
  expect_entry_at 10
}

# scenario | members added to Sala's settings.json | steps
scenarios=(
  'touch: a first move against the edge crosses|"mode":"touch",|touch_one_move'
  'ctrl: pushes cross only with Ctrl held|"mode":"ctrl",|ctrl_only_while_held'
  'corners on: the corners block the crossing|"corners":true,|corner_blocks'
  'corners off: a corner crosses|"corners":false,|corner_free'
)
for row in "${scenarios[@]}"; do
  IFS='|' read -r scenario_name settings steps <<<"$row"
  input_start_pair "$settings"
  "$harness" run h2 xdotool mousemove 100 100
  "$steps"
  expect_nothing_held
  input_stop_pair
done
echo ok
