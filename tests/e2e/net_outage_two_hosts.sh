#!/usr/bin/env bash
# Two simulated computers with displays, with the program's own Ping period, silence limit and
# session time-out. Sala (h1) controls Cozinha (h2), placed on its right, when Cozinha's network
# link goes down for 20 s. Control comes back to Sala by itself, with the reason on Sala's status
# line; pushing against the edge then crosses into nothing; a text copied on Sala meanwhile is
# counted as sent to nobody. Once the link is back, the session returns, the text pastes on
# Cozinha, and the mouse crosses again.
#   net_outage_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT
set -euo pipefail
harness=$1
vantiro=$2
client=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/input_lib.sh"
if [ "${4:-}" != --inside ]; then
  command -v xclip >/dev/null || {
    echo "skip: xclip indisponível" >&2
    exit 77
  }
fi
input_enter_harness "$@"
INPUT_REAL_TIMES=1 input_start_pair

# Waits until file $1 holds a line matching the extended regular expression $2; $3 seconds at
# most (the safety net).
crossings() { grep -cxF -- "$LINE_CONTROL_OUT" "$logs/h1" || true; }
link() { "$harness" run h2 ip link set eth0 "$1"; }

cross_to_cozinha 400
# While the link is down, nothing Cozinha sends reaches Sala.
link down
down_at=$(date +%s.%N)
link_back() { # brings the link back 20 s after it went down
  local left
  left=$(awk "BEGIN { l = 20 - ($(date +%s.%N) - $down_at); print (l > 0 ? l : 0) }")
  sleep "$left"
  link up
}

# Control comes back by itself, saying why, once Cozinha has been silent for 2.5 Ping periods
# (12.5 s); well before the session's own 20-s time-out.
wait_for_match "$logs/h1" \
  '^Cozinha não responde há 1[2-9] s; teclado e mouse de volta para cá$' 30 ||
  fail "o controle não voltou sozinho"
back_after=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $down_at }")
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "o controle não voltou"
grep -qxF "desconectado de Cozinha" "$logs/h1" &&
  fail "o controle só voltou com o fim da sessão"
# A copy made meanwhile, while the session still stands, goes to nobody and says so.
printf 'copiado com Cozinha fora do ar' >"$logs/text"
"$harness" run h1 xclip -selection clipboard -t UTF8_STRING -i <"$logs/text"
wait_for_line "$logs/h1" "→ área de transferência enviada a 0 dispositivo(s)" 10 ||
  fail "a cópia não foi contada como não enviada"

# Sala's own pointer answers again: a move here stays here.
"$harness" run h1 xdotool mousemove 1000 500
wait_pointer h1 'x == 1000 && y == 500' || fail "o ponteiro de Sala não voltou: $x,$y"

# No crossing into the silent computer: pushing against the edge leaves the pointer on Sala.
before=$(crossings)
"$harness" run h1 xdotool mousemove 3839 400
for _ in 1 2 3 4 5 6; do "$harness" run h1 xdotool mousemove_relative 10 0; done
sleep 1
[ "$(crossings)" = "$before" ] || fail "o mouse passou para Cozinha fora do ar"
read -r x y <<<"$(xy h1)"
((x == 3839 && y == 400)) || fail "o ponteiro de Sala sumiu da borda: $x,$y"

link_back
up_at=$(date +%s.%N)
# The session returns (a new one, or the old one answering again) and the copy pastes there.
tries=400
while ((tries-- > 0)); do
  "$harness" run h2 xclip -selection clipboard -t UTF8_STRING -o >"$logs/pasted" 2>/dev/null &&
    cmp -s "$logs/pasted" "$logs/text" && break
  sleep 0.1
done
cmp -s "$logs/pasted" "$logs/text" || fail "o texto copiado durante a queda não colou em Cozinha"
pasted_after=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $up_at }")
wait_for_line "$logs/h2" "← área de transferência recebida (30 caracteres)" 5 ||
  fail "Cozinha não registrou o texto"

# The mouse crosses again.
wait_for_line "$logs/h1" \
  "teclado e mouse: leve o cursor até a borda direita de um monitor que não tenha outro desse lado para controlar Cozinha" 30
tries=100
while ((tries-- > 0)); do
  "$harness" run h1 xdotool mousemove 3839 600
  for _ in 1 2 3 4 5 6; do "$harness" run h1 xdotool mousemove_relative 10 0; done
  (($(crossings) > before)) && break
  sleep 0.3
done
(($(crossings) > before)) || fail "o mouse não passou de novo para Cozinha"
tries=100
while ((tries-- > 0)); do
  (($(grep -cxF -- "$LINE_CONTROL_IN" "$logs/h2") > 1)) && break
  sleep 0.1
done
(($(grep -cxF -- "$LINE_CONTROL_IN" "$logs/h2") > 1)) || fail "Cozinha não recebeu o controle de novo"

grep -E 'não responde|respondeu de novo|conectado|área de transferência' "$logs/h1"
echo "controle de volta ${back_after} s depois da queda; texto colado ${pasted_after} s depois da volta"
input_stop_pair
echo ok
