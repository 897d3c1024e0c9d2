#!/usr/bin/env bash
# A remote desk through a slow link. Sala (h1) sends its video through a simulated bottleneck of
# 2000 kbit/s (TOVRA_SIM_KBPS) while its 640x360 monitor shows a band of fresh noise (more than the
# link carries at the stream's start rate of 20000 kbit/s) and a block that turns red and blue in
# turns, a second each. Quarto (h2), with Deroz Uzer on, opens Sala's monitor in its desk window.
# Sala's rate controller comes down under the link, and from then on the block keeps changing
# colour in the window: the desk does not freeze. Limits are generous (a change every 4 s at the
# least, where the block changes every second), so that a busy machine does not fail the test.
#   desk_slow_link.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
source "$(dirname "$0")/lib.sh"
if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in Xvfb xrandr; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; tail -n 40 "$logs/h1" >&2
  echo "--- Quarto:" >&2; tail -n 40 "$logs/h2" >&2
  exit 1
}

desk_hosts "$client"
desk_monitors
"$harness" run h1 "$probe" busy 120 >/dev/null 2>&1 &
pids+=($!)

TOVRA_SIM_KBPS=2000 TOVRA_DEBUG=1 "$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
wait_for_match "$logs/h1" '^tovra rodando como "Sala" na porta [0-9]+$' 20 || fail "Sala não começou"
"$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
wait_for_line "$logs/h1" "Quarto ligou o Deroz Uzer" 30 || fail "Quarto não ligou o Deroz Uzer"
wait_for_line "$logs/h2" "abrindo a mesa do monitor 1 de Sala" 30 || fail "o supervisor não abriu a mesa"

# Sala's statistics lines ("  5s  enviando   1.7 Mbps (alvo   1.8) …"): the target comes under
# the link's 2.0 Mbit/s.
wait_for_match "$logs/h1" 'enviando +[0-9.]+ Mbps \(alvo +(0\.[0-9]|1\.[0-9]|2\.0)\)' 40 ||
  fail "o alvo de Sala não desceu abaixo do gargalo"

# The block, seen in Quarto's window, changes colour six times, each within 4 s of the last. An X
# client on Quarto looks at it every 20 ms and writes each colour it sees with its own time, so
# the gaps are measured where the window is, however slowly this script gets its turn.
"$harness" run h2 "$probe" watch 120 200 60 >"$logs/colours" 2>/dev/null &
watch_pid=$!
pids+=($watch_pid)
# Prints "CHANGES LONGEST_GAP_MS" of the colours seen so far.
changes_seen() {
  awk '
    { c = "other" }
    $2 ~ /^(f[0-9a-f]|e[0-9a-f]|d[0-9a-f])[0-4][0-9a-f][0-4][0-9a-f]$/ { c = "red" }
    $2 ~ /^[0-4][0-9a-f][0-4][0-9a-f](f[0-9a-f]|e[0-9a-f]|d[0-9a-f])$/ { c = "blue" }
    c != "other" && c != last {
      if (last != "") { changes++; if ($1 - since > gap) gap = $1 - since }
      last = c; since = $1
    }
    END { print changes + 0, gap + 0 }' "$logs/colours"
}
while :; do
  ended=0
  kill -0 "$watch_pid" 2>/dev/null || ended=1
  read -r changes gap < <(changes_seen)
  ((changes < 6)) || break
  ((ended == 0)) ||
    fail "a mesa em Quarto parou: $changes mudanças de cor em 60 s ($(tail -n 3 "$logs/colours" | tr '\n' ' '))"
  sleep 0.2
done
((gap <= 4000)) || fail "a mesa em Quarto parou: $gap ms sem mudar de cor ($(tr '\n' ' ' <"$logs/colours"))"
# Still about the link's speed at the end: the controller probes a little above it now and then,
# and comes back; the median of the last five targets is within 10 % of the link.
targets=$(grep -oE 'enviando +[0-9.]+ Mbps \(alvo +[0-9.]+\)' "$logs/h1" | tail -n 5 |
  sed -E 's/.*alvo +([0-9.]+)\)/\1/' | sort -n | tr '\n' ' ')
median=$(echo "$targets" | awk '{ print $(int((NF + 1) / 2)) }')
awk -v t="$median" 'BEGIN { exit !(t <= 2.2) }' || fail "o alvo de Sala voltou acima do gargalo: $targets"

stop_cleanly "$pid_h2" Quarto
stop_cleanly "$pid_h1" Sala
pids=()
echo ok
