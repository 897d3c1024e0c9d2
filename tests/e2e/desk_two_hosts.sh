#!/usr/bin/env bash
# A remote desk between two simulated computers with displays. Sala (h1) runs the program, its
# monitor a 640x360 area painted red; Quarto (h2) runs the program with Deroz Uzer on (so Sala
# serves it its screens) and the desk child, which opens Sala's monitor in a window of its own: the window shows red, xdotool moves inside it move Sala's
# pointer to the mapped spot, and the child's exit codes are 2 for a bad command line, 1 when its
# standard input closes and 0 when the user closes the window. Sala drops 5 % of its video
# datagrams (TOVRA_SIM_LOSS): the pictures still decode, and a change on Sala's screen (red to
# blue) reaches the window.
#   desk_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
source "$(dirname "$0")/lib.sh"
if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in Xvfb xdotool xrandr xsetroot xwininfo; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Quarto:" >&2; cat "$logs/h2"* >&2 2>/dev/null || true
  exit 1
}

desk_hosts "$client"
desk_monitors
"$harness" run h1 xsetroot -solid '#ff0000'
"$harness" run h1 xdotool mousemove 5 5

TOVRA_SIM_LOSS=0.05 "$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pid_h1=$!
pids+=($pid_h1)
wait_for_match "$logs/h1" '^tovra rodando como "Sala" na porta [0-9]+$' || fail "Sala não começou"
port=$(sed -n 's/^tovra rodando como "Sala" na porta \([0-9]*\)$/\1/p' "$logs/h1")
host="10.77.0.11:$port"
"$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)
wait_for_line "$logs/h1" "Quarto ligou o Deroz Uzer" 30 || fail "Quarto não ligou o Deroz Uzer"

# Quarto's supervisor opens Sala's monitor by itself; the user closes that desk, which then stays
# closed, so that the desk children below are the only ones.
wait_for_line "$logs/h2" "abrindo a mesa do monitor 1 de Sala" 30 || fail "o supervisor não abriu a mesa"
tries=100
while ((tries-- > 0)); do
  "$harness" run h2 "$probe" close "Vantiro · Sala · monitor 1" && break
  sleep 0.1
done
wait_for_line "$logs/h2" "mesa do monitor 1 fechada pelo usuário" 30 || fail "a mesa do supervisor não fechou"

# A bad command line: the usage line and exit code 2.
status=0
"$harness" run h2 "$vantiro" --mesa "${ids[h1]}" 10.77.0.11 0 2>"$logs/h2.usage" || status=$?
((status == 2)) || fail "linha de comando errada saiu com $status"
grep -qx 'uso: --mesa <id> <endereço:porta> <monitor>' "$logs/h2.usage" || fail "sem a linha de uso"

# Starts the desk child on Quarto with its standard input on a pipe this script holds (fd 7).
start_child() {
  rm -f "$logs/in"
  mkfifo "$logs/in"
  "$harness" run h2 "$vantiro" --mesa "${ids[h1]}" "$host" 0 <"$logs/in" >"$logs/h2.$1" 2>&1 &
  pid_child=$!
  exec 7>"$logs/in"
}
readonly red='^(f[0-9a-f]|e[0-9a-f])[0-3][0-9a-f][0-3][0-9a-f]$'
readonly blue='^[0-3][0-9a-f][0-3][0-9a-f](f[0-9a-f]|e[0-9a-f])$'
# Waits until the desk window on Quarto shows the colour $1 (an expression on RRGGBB), named $2.
wait_colour() {
  local tries=100 colour=""
  while ((tries-- > 0)); do
    colour=$("$harness" run h2 "$probe" pixel 100 100 || true)
    [[ $colour =~ $1 ]] && return 0
    sleep 0.1
  done
  fail "a janela da mesa em Quarto não mostra o $2 de Sala (cor $colour)"
}
wait_red() { wait_colour "$red" vermelho; }

start_child closed-pipe
wait_red
"$harness" run h1 xsetroot -solid '#0000ff'
wait_colour "$blue" azul
"$harness" run h1 xsetroot -solid '#ff0000'
wait_red
# With the datagrams lost, no picture failed to decode.
# (The window's own lines, "mesa: janela …", are no failures.)
if grep '^mesa: ' "$logs/h2.closed-pipe" | grep -qv '^mesa: janela'; then
  fail "quadros não decodificados com perda"
fi
# The pointer inside the window moves Sala's pointer to the same spot of its 640x360 monitor.
"$harness" run h2 xdotool mousemove 320 180
"$harness" run h2 xdotool mousemove 321 181
tries=100
while ((tries-- > 0)); do
  where=$("$harness" run h1 xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' ')
  [ "$where" = "321 181 " ] && break
  sleep 0.1
done
[ "$where" = "321 181 " ] || fail "o ponteiro de Sala está em $where, não em 321 181"
# The window took the focus when it opened; the focus going elsewhere is seen, and with it back
# (the pointer over the window, the click) the pointer reaches Sala again.
grep -qF "mesa: janela em foco (mouse e teclado vão para lá)" "$logs/h2.closed-pipe" ||
  fail "a mesa não ficou em foco"
root=$("$harness" run h2 xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
"$harness" run h2 xdotool windowfocus "$root"
wait_for_line "$logs/h2.closed-pipe" "mesa: janela sem foco" 20 || fail "a perda do foco não foi vista"
"$harness" run h2 xdotool mousemove 200 100 click 1
tries=100
while ((tries-- > 0)); do
  where=$("$harness" run h1 xdotool getmouselocation --shell | sed -n 's/^[XY]=//p' | tr '\n' ' ')
  [ "$where" = "200 100 " ] && break
  sleep 0.1
done
[ "$where" = "200 100 " ] || fail "depois do clique o ponteiro de Sala está em $where, não em 200 100"
awk '/^mesa: janela sem foco$/ { lost = 1 } lost && /^mesa: janela em foco/ { back = 1 } END { exit !back }' \
  "$logs/h2.closed-pipe" || fail "o foco não voltou"
# The parent closes the pipe: exit code 1.
exec 7>&-
status=0
wait_bounded "$pid_child" 20 "fim da mesa ao fechar a entrada" || status=$?
((status == 1)) || fail "a mesa saiu com $status ao fechar a entrada"

# The user closes the window: exit code 0.
start_child closed-by-user
wait_red
"$harness" run h2 "$probe" close "Vantiro · Sala · monitor 1" || fail "janela da mesa não achada"
status=0
wait_bounded "$pid_child" 20 "fim da mesa fechada pelo usuário" || status=$?
exec 7>&-
((status == 0)) || fail "a mesa fechada pelo usuário saiu com $status"
wait_for_match "$logs/h1" "^mesa remota com Quarto encerrada" || fail "Sala não encerrou a mesa"

stop_cleanly "$pid_h2" Quarto
stop_cleanly "$pid_h1" Sala
pids=()
echo ok
