#!/usr/bin/env bash
# Two simulated computers with displays share one mouse and keyboard. Sala (h1) has Cozinha (h2)
# placed on its right (settings.json written before the start); both are paired through their
# peers.json. Synthetic input on Sala counts as physical there (TOVRA_TEST_XTEST_IS_PHYSICAL=1).
# Pushing against Sala's right edge hands control to Cozinha: its pointer appears at the entry
# point, follows further moves, and a click and a typed word reach an X client on Cozinha. A push
# back after the crossing's grace returns control with Sala's cursor 4 px inside the edge it
# left by, and nothing stays held on Cozinha.
#   input_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
input_enter_harness "$@"
input_start_pair

cross_to_cozinha 400
read -r bx by <<<"$(xy h2)"
((bx <= 2 && by >= 395 && by <= 405)) || fail "ponteiro de Cozinha em $bx,$by, não na entrada"

# Further moves on Sala move Cozinha's pointer.
"$harness" run h1 xdotool mousemove_relative 50 30
tries=50
while ((tries-- > 0)); do
  read -r nx ny <<<"$(xy h2)"
  ((nx > bx + 20 && ny > by + 10)) && break
  sleep 0.1
done
((nx > bx + 20 && ny > by + 10)) || fail "o ponteiro de Cozinha não seguiu: $nx,$ny"

# A click and a word.
"$harness" run h1 xdotool click 1
"$harness" run h1 xdotool type --delay 50 oi
tries=50
while ((tries-- > 0)); do
  grep -q 'keysym 0x69, i)' "$logs/xev" && break
  sleep 0.1
done
grep -q '^ButtonPress event' "$logs/xev" || fail "o clique não chegou a Cozinha"
grep -q '^ButtonRelease event' "$logs/xev" || fail "o clique não terminou em Cozinha"
grep -q 'keysym 0x6f, o)' "$logs/xev" || fail "a tecla o não chegou a Cozinha"
grep -q 'keysym 0x69, i)' "$logs/xev" || fail "a tecla i não chegou a Cozinha"

# Back: to Cozinha's left edge, then a push of 12 px beyond it once the crossing's grace is over.
"$harness" run h1 xdotool mousemove_relative -- -50 0
sleep 0.3
"$harness" run h1 xdotool mousemove_relative -- -12 0
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "o controle não voltou"
wait_for_line "$logs/h2" "$LINE_GIVEN_BACK" 10 || fail "Cozinha não devolveu"
# Sala's cursor comes back 4 px inside the edge it left by.
wait_pointer h1 'x == 3839 - 4' || fail "o cursor de Sala voltou em $x,$y, não 4 px dentro da borda"

# Nothing held on Cozinha: every press seen has its release.
expect_nothing_held
"$harness" run h2 xdotool getmouselocation >/dev/null

input_stop_pair
echo ok
