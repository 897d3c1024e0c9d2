#!/usr/bin/env bash
# Deroz Uzer between two simulated computers with displays. Sala (h1) offers two small green
# monitors; Quarto (h2), with a window manager that keeps virtual desktops (openbox), has Deroz Uzer
# on: its supervisor opens one desk child per monitor of Sala, each full screen on a new desktop of
# its own showing Sala's picture, with the island at its top and the bar in the corner. A click on
# the bar's first chip goes to that desk's desktop; a desk child that is killed is opened again
# after its pause; a desk the user closes stays closed and takes its desktop along; when Quarto
# ends, every desk child ends with it and the desktops are as before. Screenshots go to SHOTS.
#   superhost_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT X_PROBE SHOTS
set -euo pipefail
harness=$1
vantiro=$2
client=$3
probe=$4
shots=$5
here=$(dirname "$0")
source "$here/lib.sh"
if [ "${6:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in Xvfb xrandr xsetroot xprop xdotool openbox pgrep; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$probe" "$shots" --inside
fi

start_logs
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; cat "$logs/h1" >&2
  echo "--- Quarto:" >&2; cat "$logs/h2" >&2
  exit 1
}
mkdir -p "$shots"
shot() {
  "$harness" run h2 "$probe" shot "$logs/shot.ppm" && /usr/bin/python3 "$here/png_pixels.py" fromppm "$logs/shot.ppm" "$shots/$1.png"
}
root_number() { "$harness" run h2 xprop -root "$1" | sed -n 's/.* = \([0-9]*\).*/\1/p'; }
# Waits until the root property $1 of Quarto reads $2.
wait_root() {
  local tries=100
  while ((tries-- > 0)); do
    [ "$(root_number "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 de Quarto é $(root_number "$1"), não $2"
}

desk_hosts "$client"
# The supervisor's times a quarter as long: launches 0.6 s apart, a first failure waits 1 s.
export TOVRA_TEST_SUPERHOST_SPEEDUP=4

"$harness" run h1 xrandr --setmonitor '*A' 320/85x180/48+0+0 screen >/dev/null
"$harness" run h1 xrandr --setmonitor B 320/85x180/48+320+0 none >/dev/null
"$harness" run h1 xsetroot -solid '#00ff00'
"$harness" run h2 openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
tries=100
while ((tries-- > 0)) && [ -z "$(root_number _NET_NUMBER_OF_DESKTOPS)" ]; do sleep 0.1; done
base=$(root_number _NET_NUMBER_OF_DESKTOPS)
[ -n "$base" ] || fail "o openbox não publicou as áreas de trabalho"

"$harness" run h1 "$vantiro" >"$logs/h1" 2>&1 &
pids+=($!)
"$harness" run h2 "$vantiro" >"$logs/h2" 2>&1 &
pid_h2=$!
pids+=($pid_h2)

desks() { pgrep -f -- "--mesa ${ids[h1]} " || true; }
wait_for_line "$logs/h2" "abrindo a mesa do monitor 1 de Sala" 30 || fail "a mesa 1 não abriu"
wait_for_line "$logs/h2" "abrindo a mesa do monitor 2 de Sala" 30 || fail "a mesa 2 não abriu"
(($(desks | wc -l) == 2)) || fail "esperava 2 mesas, há $(desks | wc -l)"

# Each desk on a new desktop of its own, full screen, showing Sala's green picture (320x180 scaled
# to the height of Quarto's 3840x1080 screen, centred), the island at the top centre.
wait_root _NET_NUMBER_OF_DESKTOPS $((base + 2))
tries=100
colour=""
while ((tries-- > 0)); do
  colour=$("$harness" run h2 "$probe" pixel 1920 800 || true)
  [[ $colour =~ ^[0-3][0-9a-f](f[0-9a-f]|e[0-9a-f])[0-3][0-9a-f]$ ]] && break
  sleep 0.1
done
((tries > 0)) || fail "a mesa em Quarto não mostra o verde de Sala (cor $colour)"
[[ $("$harness" run h2 "$probe" pixel 400 800) =~ ^[0-3][0-9a-f][0-3][0-9a-f][0-3][0-9a-f]$ ]] ||
  fail "sem a faixa preta ao lado da imagem"
# Each desk window ends on a desktop a desk opened, and no two share one.
desk_desktops() {
  local window
  for window in $("$harness" run h2 xdotool search --class VantiroMesa); do
    "$harness" run h2 xprop -id "$window" _NET_WM_DESKTOP | sed -n 's/.* = //p'
  done | sort -n | tr '\n' ' '
}
tries=100
while ((tries-- > 0)); do
  [ "$(desk_desktops)" = "$base $((base + 1)) " ] && break
  sleep 0.1
done
[ "$(desk_desktops)" = "$base $((base + 1)) " ] ||
  fail "as mesas estão nas áreas $(desk_desktops), não em $base e $((base + 1))"
"$harness" run h2 xdotool search --class VantiroIlha >/dev/null || fail "sem a ilha"
"$harness" run h2 xdotool search --class VantiroSuperHost >/dev/null || fail "sem a barra"
shot desk-island-bar

# A click on the bar's first chip (Sala, monitor 1) goes to that desk's desktop.
bar=$("$harness" run h2 xdotool search --class VantiroSuperHost | head -1)
eval "$("$harness" run h2 xdotool getwindowgeometry --shell "$bar")"
desk1=""
for window in $("$harness" run h2 xdotool search --class VantiroMesa); do
  "$harness" run h2 xprop -id "$window" _NET_WM_NAME | grep -q 'monitor 1"$' && desk1=$window
done
[ -n "$desk1" ] || fail "a janela da mesa 1 não foi achada"
desk1_desktop=$("$harness" run h2 xprop -id "$desk1" _NET_WM_DESKTOP | sed -n 's/.* = //p')
"$harness" run h2 xdotool set_desktop 0
wait_root _NET_CURRENT_DESKTOP 0
"$harness" run h2 xdotool mousemove $((X + 1 + 6 + 34 + 6 + 17)) $((Y + HEIGHT / 2)) click 1
wait_root _NET_CURRENT_DESKTOP "$desk1_desktop"
shot bar-click

# A desk child that dies is opened again after its pause (4 s, here a quarter of it).
victim=$(pgrep -f -- "--mesa ${ids[h1]} [0-9.:]* 0$")
kill -KILL "$victim"
wait_for_line "$logs/h2" "a mesa do monitor 1 de Sala caiu; tentando de novo em 4 s" 20 ||
  fail "a queda da mesa 1 não foi vista"
tries=200
while ((tries-- > 0)); do
  (($(grep -cxF "abrindo a mesa do monitor 1 de Sala" "$logs/h2") == 2)) && break
  sleep 0.1
done
((tries > 0)) || fail "a mesa 1 não abriu de novo"
(($(desks | wc -l) == 2)) || fail "esperava 2 mesas depois da queda, há $(desks | wc -l)"
# The killed desk left its desktop behind; the new one opened another.
wait_root _NET_NUMBER_OF_DESKTOPS $((base + 3))

# The user closes desk 1 (on the last desktop): it stays closed and its desktop goes, and so does
# the one the killed desk left behind when that one is now trailing and empty (the two desks open
# in either order, so the killed desk's desktop lies before or after desk 2's).
desk2_desktop=""
for window in $("$harness" run h2 xdotool search --class VantiroMesa); do
  "$harness" run h2 xprop -id "$window" _NET_WM_NAME | grep -q 'monitor 2"$' &&
    desk2_desktop=$("$harness" run h2 xprop -id "$window" _NET_WM_DESKTOP | sed -n 's/.* = //p')
done
[ -n "$desk2_desktop" ] || fail "a área de trabalho da mesa 2 não foi achada"
after_close=$((base + 1))
((desk1_desktop < desk2_desktop)) && after_close=$((base + 2))
tries=100
while ((tries-- > 0)); do
  "$harness" run h2 "$probe" close "Vantiro · Sala · monitor 1" && break
  sleep 0.1
done
wait_for_line "$logs/h2" "mesa do monitor 1 fechada pelo usuário" 20 || fail "a mesa 1 não fechou"
wait_root _NET_NUMBER_OF_DESKTOPS "$after_close"
(($(desks | wc -l) == 1)) || fail "esperava só a mesa 2, há $(desks | wc -l)"

# Quarto ends: desk 2 sees its input end and closes, and the desktops the desks opened go with it.
stop_cleanly "$pid_h2" Quarto || fail "Quarto não terminou bem"
tries=100
while ((tries-- > 0)); do
  [ -z "$(desks)" ] && break
  sleep 0.1
done
[ -z "$(desks)" ] || fail "mesas ficaram abertas depois do fim de Quarto: $(desks | tr '\n' ' ')"
wait_root _NET_NUMBER_OF_DESKTOPS "$base"
echo ok
