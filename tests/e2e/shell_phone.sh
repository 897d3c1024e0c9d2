#!/usr/bin/env bash
# A phone's screen on a computer with a display: the test phone (another simulated device, paired
# as an Android phone) mirrors its four-colour picture to the whole program; the phone's window
# opens, sized for the picture, and shows it; a click on the picture reaches the phone as a touch at
# that point; closing the window ends the mirroring (the phone hears MirrorBye "closed"). Then a
# phone screen of 6 x 4 pixels is shown whole too. When the phone ends a mirroring itself, the
# window's "Show again" asks it again over its daemon session; the phone's next mirroring, asked
# for or of its own accord, shows its picture in that same window. A window whose page loads only
# after the phone has ended shows the same: the phone's name in its bar, and the end. With the
# window closed, the phone's "View screen" in the main window's Devices asks the phone, and its
# answer opens the window with the picture.
#   shell_phone.sh HOSTS_SH VANTIRO TRAY_HOST_PY DAEMON_CLIENT TEST_PHONE X_PROBE SHOTS_DIR
set -euo pipefail
harness=$1
vantiro=$2
host_py=$3
client=$4
phone=$5
probe=$6
shots=$7

if [ "${8:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-daemon >/dev/null ||
    { echo "skip: Xvfb, xdotool ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$host_py" "$client" "$phone" "$probe" \
    "$shots" --inside
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"

mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  reap_pids 10
  cp "$work/out" "$shots/phone-vantiro.out" 2>/dev/null || true
  cp "$work/phone" "$shots/phone-test_phone.out" 2>/dev/null || true
  cp "$work/session" "$shots/phone-session.out" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FALHOU: $*" >&2
  echo "--- programa:" >&2; cat "$work/out" >&2 || true
  echo "--- celular:" >&2; cat "$work/phone" >&2 || true
  exit 1
}

TOVRA_NAME=Sala "$harness" run h1 "$client" identity >/dev/null
celular=$(TOVRA_NAME=Celular "$harness" run h2 "$client" identity)
echo "[{\"id\":\"$celular\",\"name\":\"Celular\",\"os\":\"android\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"

shell_desktop h1 "$work/h1"
shell_run h1 env TOVRA_DEBUG=1 "$vantiro" >"$work/out" 2>&1 &
pids+=($!)
wait_for_line "$work/out" "interface: janela boas-vindas aberta" 60
shell_run h1 /usr/bin/python3 "$host_py" close "$(shell_visible h1 | head -n 1)"
wait_visible h1 0
port=$(sed -n 's/^tovra rodando como "Sala" na porta \([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || fail "sem a porta de Sala"

# The phone's visible window, and its geometry and picture area.
phone_window() {
  local tries=100
  window=""
  while [ -z "$window" ] && ((tries-- > 0)); do
    window=$(shell_run h1 xdotool search --onlyvisible --name '^Celular · Vantiro$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] || sleep 0.1
  done
  [ -n "$window" ] || fail "a janela do celular não está visível ($1)"
  eval "$(shell_run h1 xdotool getwindowgeometry --shell "$window")"
  top=$((Y + 46))
  high=$((HEIGHT - 46))
}
# close_phone_window WHAT: closes the phone's window as the window system does, and waits until
# it is gone.
close_phone_window() {
  shell_run h1 /usr/bin/python3 "$host_py" close "$window"
  local tries=50
  while shell_run h1 xdotool search --name '^Celular · Vantiro$' >/dev/null 2>&1 && ((tries-- > 0)); do
    sleep 0.1
  done
  ((tries > 0)) || fail "a janela do celular ficou depois de fechada ($1)"
}

"$harness" run h2 "$phone" "10.77.0.11:$port" 360x640 </dev/null >"$work/phone" 2>&1 &
pids+=($!)
wait_for_line "$work/phone" pronto
wait_for_line "$work/out" "interface: tela de Celular aberta" 30
window=$(shell_run h1 xdotool search --onlyvisible --name '^Celular · Vantiro$' | head -n 1)
[ -n "$window" ] || fail "a janela do celular não está visível"
# 360 × 640 on the 3840 × 1080 screen: the picture's height is 88 % of the screen less the bar.
eval "$(shell_run h1 xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH $HEIGHT" = "509 950" ] || fail "janela do celular ${WIDTH}x$HEIGHT"

# The picture fills the window below the 46-pixel bar; each quarter shows its colour.
top=$((Y + 46))
high=$((HEIGHT - 46))
quarter() { echo "$((X + WIDTH * $1 / 4)) $((top + high * $2 / 4))"; }
near() {  # near RRGGBB WANT: each channel within 0x40 of WANT's
  local got=$1 want=$2 i
  for i in 0 2 4; do
    local a=$((16#${got:i:2})) b=$((16#${want:i:2}))
    ((a - b < 64 && b - a < 64)) || return 1
  done
}
# shows_picture WHEN: each quarter of the window's picture area shows the test phone's colour (red,
# green, blue, white), all four read at once; a bounded wait that names WHEN when it fails.
shows_picture() {
  local when=$1 tries=100 colours="" got want ok
  while ((tries-- > 0)); do
    colours=$(shell_run h1 "$probe" pixel $(quarter 1 1) $(quarter 3 1) $(quarter 1 3) \
      $(quarter 3 3) 2>/dev/null | tr '\n' ' ' || true)
    ok=1
    set -- $colours
    for want in ff0000 00ff00 0000ff ffffff; do
      got=${1:-}
      shift || true
      [[ $got =~ ^[0-9a-f]{6}$ ]] && near "$got" "$want" || { ok=0; break; }
    done
    ((ok)) && return 0
    sleep 0.1
  done
  fail "os quartos da tela do celular mostram $colours em vez de ff0000 00ff00 0000ff ffffff ($when)"
}
shows_picture "primeira tela"
sleep 0.5
shell_shot h1 "$shots/phone-1-picture.png"

# A click on the top left quarter: a touch down and up there, as fractions of the picture.
shell_run h1 xdotool mousemove $(quarter 1 1) click 1
touch_at() {
  local tries=100
  while ((tries-- > 0)); do
    grep -qE "^controle MirrorTouch \{ action: \"$1\", x: 0\.2[0-9]*, y: 0\.2[0-9]* \}$" \
      "$work/phone" && return 0
    sleep 0.1
  done
  fail "o celular não recebeu o toque \"$1\" no quarto de cima à esquerda"
}
touch_at down
touch_at up

# Closing the window ends the mirroring and the window.
close_phone_window "a primeira"
wait_for_line "$work/phone" "fim closed"

# A phone screen of 6 × 4 pixels, narrower than the blocks the picture conversion writes: its
# pictures are shown whole, quarter by quarter, and the program (built with the sanitizers) goes on.
"$harness" run h2 "$phone" "10.77.0.11:$port" 6x4 </dev/null >"$work/phone" 2>&1 &
pids+=($!)
wait_for_line "$work/phone" pronto
phone_window "tela de 6x4"
shows_picture "tela de 6x4"
shell_shot h1 "$shots/phone-2-narrow.png"
close_phone_window "tela de 6x4"
wait_for_line "$work/phone" "fim closed"
kill -0 "${pids[0]}" 2>/dev/null || fail "o programa parou com a tela de 6x4"

# The phone ends a new mirroring itself; its window stays with "ask again", which reaches the
# phone over its daemon session. The phone answers with a new mirroring, into the same window, and
# its picture shows there; it ends again and mirrors again by itself, without being asked, and its
# picture shows again.
"$harness" run h2 "$client" session "10.77.0.11:$port" >"$work/session" 2>&1 &
pids+=($!)
wait_for_line "$work/session" "hello Sala Daemon" 30
# mirror_phone OUT: a new mirroring of the test phone, its input on descriptor 7.
mirrorings=0
mirror_phone() {
  mirrorings=$((mirrorings + 1))
  mkfifo "$work/phone-in-$mirrorings"
  "$harness" run h2 "$phone" "10.77.0.11:$port" 360x640 <"$work/phone-in-$mirrorings" >"$1" 2>&1 &
  pids+=($!)
  exec 7>"$work/phone-in-$mirrorings"
  wait_for_line "$1" pronto
}
# The phone says goodbye; the program logs the end once more.
phone_ends() {
  local ended
  ended=$(grep -c 'tela de Celular encerrada (fim)' "$work/out" || true)
  echo tchau >&7
  tries=300
  until [ "$(grep -c 'tela de Celular encerrada (fim)' "$work/out" || true)" -gt "$ended" ] ||
    ((tries-- == 0)); do
    sleep 0.1
  done
  ((tries >= 0)) || fail "a tela do celular não terminou ($1)"
}
mirror_phone "$work/phone2"
phone_window "de novo"
first_window=$window
shows_picture "de novo"
phone_ends "primeira vez"
# "Show again" on the window's card, centred in the window; a click until the phone hears it (the
# card appears once the page has learnt of the end).
tries=40
until grep -q '^recebido MirrorAsk' "$work/session" || ((tries-- == 0)); do
  shell_run h1 xdotool mousemove --window "$window" $((WIDTH / 2 - 39)) $((HEIGHT / 2 + 56)) click 1
  sleep 0.5
done
shell_shot h1 "$shots/phone-3-ended.png"
grep -q '^recebido MirrorAsk' "$work/session" || fail "o pedido de novo não chegou ao celular: $(cat "$work/session")"
mirror_phone "$work/phone-asked"
phone_window "depois de mostrar de novo"
[ "$window" = "$first_window" ] || fail "a tela pedida de novo abriu outra janela"
shows_picture "depois de mostrar de novo"
shell_shot h1 "$shots/phone-3-asked-again.png"
phone_ends "depois de mostrar de novo"
mirror_phone "$work/phone-again"
phone_window "o celular por si"
[ "$window" = "$first_window" ] || fail "a tela que o celular mostrou de novo abriu outra janela"
shows_picture "o celular por si"
phone_ends "depois de mostrar de novo por si"

# That window closed; the phone then ends as soon as the computer is ready, so that the end comes
# before the new window's page has loaded. The page still learns the phone, and the end: its bar
# names the phone ("Celular", and nothing after it: the phone can be controlled) and its card offers
# to ask again.
close_phone_window "terminada"
ended=$(grep -c 'tela de Celular encerrada (fim)' "$work/out")
echo tchau | "$harness" run h2 "$phone" "10.77.0.11:$port" 360x640 >"$work/phone3" 2>&1 &
pids+=($!)
tries=300
until [ "$(grep -c 'tela de Celular encerrada (fim)' "$work/out")" -gt "$ended" ] || ((tries-- == 0)); do
  sleep 0.1
done
((tries >= 0)) || fail "a tela do celular não terminou de novo: $(cat "$work/phone3")"
phone_window "terminada antes de carregar"
# A strip of the bar, 150 pixels wide from X, as a digest of its pixels.
bar() { shell_run h1 /usr/bin/python3 "$host_py" region $((X + $1)) $((Y + 8)) 150 30; }
# Text where the name begins, and the bar bare after the 7 letters of "Celular" (as bare as between
# the name and the buttons).
names_the_phone() {
  local bare
  bare=$(bar 250)
  [ "$(bar 28)" != "$bare" ] && [ "$(bar 90)" = "$bare" ]
}
tries=150
until names_the_phone || ((tries-- == 0)); do sleep 0.1; done
shell_shot h1 "$shots/phone-4-ended-before-load.png"
((tries >= 0)) || fail "a janela aberta depois do fim não mostra o nome do celular na barra"
tries=40
asks=$(grep -c '^recebido MirrorAsk' "$work/session")
until [ "$(grep -c '^recebido MirrorAsk' "$work/session")" -gt "$asks" ] || ((tries-- == 0)); do
  shell_run h1 xdotool mousemove --window "$window" $((WIDTH / 2 - 39)) $((HEIGHT / 2 + 56)) click 1
  sleep 0.5
done
((tries >= 0)) || fail "o pedido de novo da janela aberta depois do fim não chegou ao celular"

# With the ended window closed, the phone's "View screen" in the main window's Devices asks the
# phone; the phone answers with a new mirroring, and its window opens with its picture.
close_phone_window "terminada antes de carregar"
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_visible h1 1 || fail "a janela principal não abriu"
main=$(shell_visible h1 | head -n 1)
eval "$(shell_run h1 xdotool getwindowgeometry --shell "$main" | grep -E '^(WIDTH|HEIGHT)=')"
# Devices in the sidebar, then the phone's "View screen", until the phone hears it (the page may
# still be loading).
asks=$(grep -c '^recebido MirrorAsk' "$work/session")
tries=40
until [ "$(grep -c '^recebido MirrorAsk' "$work/session")" -gt "$asks" ] || ((tries-- == 0)); do
  shell_run h1 xdotool mousemove --window "$main" 71 160 click 1
  sleep 0.3
  shell_run h1 xdotool mousemove --window "$main" $((WIDTH - 259)) 204 click 1
  sleep 0.5
done
shell_shot h1 "$shots/phone-5-devices.png"
((tries >= 0)) || fail "Ver tela em Dispositivos não chegou ao celular"
mirror_phone "$work/phone-devices"
phone_window "pedida em Dispositivos"
shows_picture "pedida em Dispositivos"
echo ok
