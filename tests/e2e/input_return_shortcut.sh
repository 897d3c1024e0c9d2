#!/usr/bin/env bash
# Ctrl+Alt+F12 typed on Sala while it controls Cozinha gives control back: Sala's cursor shows
# again where it was parked during the control, the shortcut never reaches Cozinha, and a key held
# on Cozinha when control returns is released there (nothing stays held).
#   input_return_shortcut.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
input_enter_harness "$@"
input_start_pair

cross_to_cozinha 400
"$harness" run h1 xdotool mousemove_relative 50 30
wait_pointer h2 'x > 20' || fail "o ponteiro de Cozinha não seguiu: $x,$y"
read -r px py <<<"$(xy h1)"

# A button and a key go down over there and are still down when the shortcut is typed.
"$harness" run h1 xdotool mousedown 1
"$harness" run h1 xdotool keydown a
tries=50
while ((tries-- > 0)); do
  grep -q 'keysym 0x61, a)' "$logs/xev" && grep -q '^ButtonPress event' "$logs/xev" && break
  sleep 0.1
done
grep -q '^ButtonPress event' "$logs/xev" || fail "o botão não chegou a Cozinha"
grep -q 'keysym 0x61, a)' "$logs/xev" || fail "a tecla a não chegou a Cozinha"

"$harness" run h1 xdotool key ctrl+alt+F12
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "Ctrl+Alt+F12 não devolveu o controle"
wait_for_line "$logs/h2" "$LINE_GIVEN_BACK" 10 || fail "Cozinha não devolveu"
# Sala's own keys and button, still down there, go up on Sala only.
"$harness" run h1 xdotool keyup a
"$harness" run h1 xdotool mouseup 1

wait_pointer h1 "x == $px && y == $py" || fail "o cursor de Sala em $x,$y, não onde ficou ($px,$py)"
tries=50
while ((tries-- > 0)); do
  [ "$(grep -c '^KeyRelease event' "$logs/xev" || true)" -gt 0 ] &&
    [ "$(grep -c '^ButtonRelease event' "$logs/xev" || true)" -gt 0 ] && break
  sleep 0.1
done
expect_nothing_held
grep -q 'keysym 0xffc9, F12)' "$logs/xev" && fail "o F12 do atalho chegou a Cozinha"

input_stop_pair
echo ok
