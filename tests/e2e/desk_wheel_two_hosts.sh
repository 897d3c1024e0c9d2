#!/usr/bin/env bash
# The wheel in a remote desk, between two simulated computers with displays. Sala (h1) runs the
# program with one 640x360 monitor painted red; Quarto (h2) runs it with Deroz Uzer on, so its
# supervisor opens Sala's monitor in a desk window. Wheel notches turned over that window (xdotool
# clicks 4, 5, 5, 6 and 7: up, down twice, left, right), then a middle click, are watched on
# Sala's own display by an X client there: each notch is exactly one wheel click of its own
# direction on Sala, in order, ahead of the middle click.
#   desk_wheel_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
source "$(dirname "$0")/lib.sh"
if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in Xvfb xdotool xrandr xsetroot; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Quarto:" >&2; cat "$logs/h2" >&2
  echo "--- cliques em Sala:" >&2; cat "$logs/presses" >&2 2>/dev/null || true
  exit 1
}

desk_hosts "$client"
desk_monitors
"$harness" run h1 xsetroot -solid '#ff0000'
"$harness" run h1 xdotool mousemove 5 5

"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
"$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
wait_for_line "$logs/h2" "abrindo a mesa do monitor 1 de Sala" 30 || fail "o supervisor não abriu a mesa"

# The desk window shows Sala's red.
tries=200
colour=""
while ((tries-- > 0)); do
  colour=$("$harness" run h2 "$probe" pixel 100 100 || true)
  [[ $colour =~ ^(f[0-9a-f]|e[0-9a-f])[0-3][0-9a-f][0-3][0-9a-f]$ ]] && break
  sleep 0.1
done
[[ $colour =~ ^(f[0-9a-f]|e[0-9a-f])[0-3][0-9a-f][0-3][0-9a-f]$ ]] ||
  fail "a janela da mesa em Quarto não mostra o vermelho de Sala (cor $colour)"

# The pointer inside the window starts the input: Sala's pointer follows it to the same spot.
"$harness" run h2 xdotool mousemove 320 180
"$harness" run h2 xdotool mousemove 321 181
tries=100
where=""
while ((tries-- > 0)); do
  where=$("$harness" run h1 xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' ')
  [ "$where" = "321 181 " ] && break
  sleep 0.1
done
[ "$where" = "321 181 " ] || fail "o ponteiro de Sala está em $where, não em 321 181"

# Sala's display watched from outside: the first six button presses there, as they come.
"$harness" run h1 "$probe" presses 6 30 >"$logs/presses" 2>&1 &
pid_presses=$!
pids+=($pid_presses)
wait_for_line "$logs/presses" pronto 20 || fail "o observador de Sala não começou"

for button in 4 5 5 6 7 2; do "$harness" run h2 xdotool click $button; done
status=0
wait_bounded "$pid_presses" 20 "observador dos cliques de Sala" || status=$?
((status == 0)) || fail "Sala não viu seis cliques (estado $status)"
seen=$(sed 1d "$logs/presses" | tr '\n' ' ')
[ "$seen" = "4 5 5 6 7 2 " ] || fail "cliques vistos em Sala: $seen, esperava 4 5 5 6 7 2"

stop_cleanly "$pid_h2" Quarto
stop_cleanly "$pid_h1" Sala
pids=()
echo ok
