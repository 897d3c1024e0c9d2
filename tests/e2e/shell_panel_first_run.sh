#!/usr/bin/env bash
# Two new computers, each with a display, a session bus and a tray host, as a person meets them: the
# first-run window, "Pronto", the pairing window, the confirm button. Then the tray icon's panel
# opens at the height of what it shows and where the program placed it, on its first opening and on
# the next, the same as in a session that began without the first-run window. Screenshots of the
# panels are kept.
#   shell_panel_first_run.sh HOSTS_SH VANTIRO TRAY_HOST_PY SHOTS_DIR
set -euo pipefail
harness=$1
vantiro=$2
host_py=$3
shots=$4

if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-daemon >/dev/null ||
    { echo "skip: Xvfb, xdotool ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$host_py" "$shots" --inside
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"

mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  reap_pids 10
  for f in h1 h2 h1-again h2-again; do cp "$work/$f.out" "$shots/panel-first-run-$f.out" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export TOVRA_TEST_HOUSEKEEPING_MS=300
declare -A app
for h in h1 h2; do
  shell_desktop "$h" "$work/$h"
  shell_run "$h" env TOVRA_DEBUG=1 "$vantiro" >"$work/$h.out" 2>&1 &
  app[$h]=$!
  pids+=($!)
done

# The first-run window's "Pronto" (at the foot's right end of the 660 × 470 window) opens the
# pairing window.
for h in h1 h2; do
  wait_for_line "$work/$h.out" "interface: janela boas-vindas aberta" 60
  wait_visible "$h" 1
done
# The window shows before its page has drawn: the click is made again until the pairing window
# opens, as a person would.
for h in h1 h2; do
  tries=150
  until grep -qxF "interface: janela parear aberta" "$work/$h.out"; do
    ((tries-- > 0)) || { echo "FALHOU: \"Pronto\" não abriu a janela de parear em $h" >&2; exit 1; }
    window=$(shell_visible "$h" | head -n 1)
    [ -n "$window" ] && shell_run "$h" xdotool mousemove --window "$window" 596 432 click 1
    sleep 0.2
  done
done

# Both confirm the same code (the button right of the code in the 660 × 430 window).
code_of() { grep '^\[debug\] interface: pareamento ' "$work/$1.out" | grep -o '"code":"[0-9 ]*"' | tail -n 1; }
tries=300
while { [ -z "$(code_of h1)" ] || [ -z "$(code_of h2)" ]; } && ((tries-- > 0)); do sleep 0.1; done
[ -n "$(code_of h1)" ] && [ "$(code_of h1)" = "$(code_of h2)" ] ||
  { echo "FALHOU: códigos '$(code_of h1)' e '$(code_of h2)'" >&2; exit 1; }
for h in h1 h2; do
  wait_visible "$h" 1
  shell_run "$h" xdotool mousemove --window "$(shell_visible "$h" | head -n 1)" 558 258 click 1
done
wait_for_line "$work/h1.out" "conectado a h2" 30
wait_for_line "$work/h2.out" "conectado a h1" 30

# Opens the panel of host $1 (program output $2) with a click on the icon, the pointer waiting where
# it opens (without a window manager the focus follows it); once the page has asked for its height
# and the display shows it, prints "HEIGHT Y WINDOW" and keeps a screenshot as $3.
open_panel() {
  local h=$1 out=$2 shot=$3 panel lines line height y
  lines=$(grep -c '^\[debug\] interface: painel em ' "$out" || true)
  shell_run "$h" xdotool mousemove 1750 800
  shell_run "$h" /usr/bin/python3 "$host_py" click
  # The placement, then the page's one request after it has drawn the state of the opening.
  local tries=300
  while [ "$(grep -c '^\[debug\] interface: painel em ' "$out" || true)" -lt $((lines + 2)) ]; do
    ((tries-- > 0)) || { echo "FALHOU: o painel de $h não pediu sua altura" >&2; return 1; }
    sleep 0.1
  done
  line=$(grep '^\[debug\] interface: painel em ' "$out" | tail -n 1)
  [[ $line =~ em\ [0-9-]+,([0-9-]+)\ com\ ([0-9]+)\ de ]] || { echo "FALHOU: $line" >&2; return 1; }
  y=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
  # The panel is the visible window 356 wide, once the display has mapped it.
  panel=""
  tries=100
  while [ -z "$panel" ]; do
    for w in $(shell_visible "$h"); do
      shell_run "$h" xdotool getwindowgeometry --shell "$w" | grep -qx 'WIDTH=356' && panel=$w
    done
    [ -n "$panel" ] && break
    ((tries-- > 0)) || {
      echo "FALHOU: painel de $h não achado; $(grep -c 'painel escondido' "$out" || true) vez(es) escondido" >&2
      return 1
    }
    sleep 0.1
  done
  tries=100
  until [ "$(shell_run "$h" xdotool getwindowgeometry --shell "$panel" | grep -E '^(Y|HEIGHT)=' | tr '\n' ' ')" = "Y=$y HEIGHT=$height " ]; do
    ((tries-- > 0)) || { echo "FALHOU: o painel de $h não ficou em y $y com $height de altura" >&2; return 1; }
    sleep 0.1
  done
  shell_shot "$h" "$shot" >&2
  echo "$height $y $panel"
}
close_panel() {
  local h=$1 n
  n=$(shell_visible "$h" | wc -l)
  shell_run "$h" /usr/bin/python3 "$host_py" click
  wait_visible "$h" $((n - 1))
}

# The first and the second opening after the first-run window, on both computers. Then Sala's
# panel "Sair" (at its foot's right end) ends Sala's program; Cozinha's panel grows as it loses
# Sala, so Cozinha's program is ended from the tray menu.
declare -A first first_y second second_y panel
for h in h1 h2; do
  opened=$(open_panel "$h" "$work/$h.out" "$shots/panel-first-run-$h-1.png")
  read -r "first[$h]" "first_y[$h]" _ <<<"$opened"
  close_panel "$h"
  opened=$(open_panel "$h" "$work/$h.out" "$shots/panel-first-run-$h-2.png")
  read -r "second[$h]" "second_y[$h]" "panel[$h]" <<<"$opened"
done
# Waits at most 30 s for program $2 of host $1 to end, and for it to end with 0.
wait_exit() {
  local h=$1 pid=$2
  wait_gone "$pid" 30 || { echo "FALHOU: o programa de $h não saiu" >&2; return 1; }
  wait "$pid" || { echo "FALHOU: sair em $h terminou com $?" >&2; return 1; }
}
shell_run h1 xdotool mousemove --window "${panel[h1]}" 315 $((second[h1] - 27)) click 1
wait_exit h1 "${app[h1]}"
wait_for_line "$work/h2.out" "desconectado de h1" 30
shell_run h2 /usr/bin/python3 "$host_py" menu "Sair do Vantiro"
wait_exit h2 "${app[h2]}"

# Started again, welcomed and paired: a session without the first-run window.
for h in h1 h2; do
  shell_run "$h" env TOVRA_DEBUG=1 "$vantiro" >"$work/$h-again.out" 2>&1 &
  pids+=($!)
done
wait_for_line "$work/h1-again.out" "conectado a h2" 60
wait_for_line "$work/h1-again.out" "interface: janela main aberta" 30
opened=$(open_panel h1 "$work/h1-again.out" "$shots/panel-first-run-again.png")
read -r again again_y _ <<<"$opened"

for h in h1 h2; do
  echo "painel de $h: ${first[$h]} (y ${first_y[$h]}), ${second[$h]} (y ${second_y[$h]})"
  [ "${first[$h]}" = "$again" ] && [ "${second[$h]}" = "$again" ] ||
    { echo "FALHOU: o painel de $h tem ${first[$h]} e ${second[$h]} de altura; noutra sessão, $again" >&2; exit 1; }
  # Whole on the 1080-pixel-high screen.
  for y in "${first_y[$h]}" "${second_y[$h]}"; do
    ((y >= 0 && y + again <= 1080)) || { echo "FALHOU: painel de $h fora da tela em y $y" >&2; exit 1; }
  done
done
echo ok
