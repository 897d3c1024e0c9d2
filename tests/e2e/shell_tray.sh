#!/usr/bin/env bash
# The whole program on one computer with a display, a session bus and a tray host: it starts in the
# tray with the first-run window, closing windows only hides them, the tray's click and menu work,
# notifications reach the session bus, a second launch hands over to the first and ends without a
# daemon of its own, and the panel's "sair" ends the program with code 0.
#   shell_tray.sh HOSTS_SH VANTIRO TRAY_HOST_PY SHOTS_DIR
set -euo pipefail
harness=$1
vantiro=$2
host_py=$3
shots=$4

if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-daemon >/dev/null ||
    { echo "skip: Xvfb, xdotool ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 1 --x "$0" "$harness" "$vantiro" "$host_py" "$shots" --inside
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"

mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  reap_pids 10
  cp "$work/out" "$shots/vantiro.out" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

shell_desktop h1 "$work/h1"
shell_run h1 env TOVRA_DEBUG=1 "$vantiro" >"$work/out" 2>&1 &
app=$!
pids+=($app)
log="$TOVRA_HOSTS/h1/tovra/vantiro.log"

# Never welcomed: the first-run window opens, and the icon is in the tray.
wait_for_line "$work/out" "interface: janela boas-vindas aberta" 60
wait_visible h1 1
[ -s "$work/h1/items" ] || { echo "FALHOU: nenhum ícone na bandeja" >&2; exit 1; }
diff <(shell_run h1 /usr/bin/python3 "$host_py" labels) - <<'LABELS' || { echo "FALHOU: menu" >&2; exit 1; }
Abrir o Vantiro
Organizar as telas

Sair do Vantiro
LABELS
sleep 1
shell_shot h1 "$shots/1-boas-vindas.png"

# Closing it hides it; the program goes on.
shell_run h1 /usr/bin/python3 "$host_py" close "$(shell_visible h1 | head -n 1)"
wait_visible h1 0
kill -0 "$app" || { echo "FALHOU: fechar a janela encerrou o programa" >&2; exit 1; }

# The tray menu opens the main window; its first close tells once that the program stays on.
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_for_line "$work/out" "interface: janela main aberta"
wait_visible h1 1
main_window=$(shell_visible h1 | head -n 1)
geometry=$(shell_run h1 xdotool getwindowgeometry --shell "$main_window" | grep -E '^(WIDTH|HEIGHT)=' | tr '\n' ' ')
[ "$geometry" = "WIDTH=1160 HEIGHT=720 " ] || { echo "FALHOU: janela principal $geometry" >&2; exit 1; }
sleep 1
shell_shot h1 "$shots/2-principal.png"
shell_run h1 /usr/bin/python3 "$host_py" close "$main_window"
wait_visible h1 0
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_visible h1 1
shell_run h1 /usr/bin/python3 "$host_py" close "$main_window"
wait_visible h1 0
[ "$(grep -c 'O Vantiro continua ligado' "$work/h1/notes")" -eq 1 ] ||
  { echo "FALHOU: o aviso da bandeja deveria vir uma vez" >&2; cat "$work/h1/notes" >&2; exit 1; }
[ "$(cat "$TOVRA_HOSTS/h1/tovra/aviso-bandeja-visto")" = 1 ] || { echo "FALHOU: aviso-bandeja-visto" >&2; exit 1; }

# A left click on the icon shows the panel, a second one hides it. (Without a window manager the
# focus follows the pointer: it waits where the panel opens, above the icon.)
shell_run h1 xdotool mousemove 1750 800
shell_run h1 /usr/bin/python3 "$host_py" click
wait_visible h1 1
sleep 1
shell_shot h1 "$shots/3-painel.png"
shell_run h1 /usr/bin/python3 "$host_py" click
wait_visible h1 0

# A second launch brings the main window up, in the background (start at log-in while the program
# runs) as in the foreground. Neither starts a daemon: the log has one daemon start.
opened=$(grep -c 'interface: janela main aberta' "$work/out")
shell_run h1 "$vantiro" --fundo >"$work/second-bg" 2>&1
grep -qxF "o Vantiro já está aberto: este processo termina" "$work/second-bg" ||
  { echo "FALHOU: segunda abertura em segundo plano" >&2; cat "$work/second-bg" >&2; exit 1; }
wait_visible h1 1
[ "$(grep -c 'interface: janela main aberta' "$work/out")" -eq $((opened + 1)) ] ||
  { echo "FALHOU: a segunda abertura em segundo plano devia abrir a janela principal uma vez" >&2; exit 1; }
shell_run h1 /usr/bin/python3 "$host_py" close "$(shell_visible h1 | head -n 1)"
wait_visible h1 0
shell_run h1 "$vantiro" >"$work/second" 2>&1
wait_visible h1 1
[ "$(grep -c 'interface: janela main aberta' "$work/out")" -eq $((opened + 2)) ] ||
  { echo "FALHOU: a segunda abertura devia abrir a janela principal uma vez" >&2; exit 1; }
if grep -q 'escutando\|rodando' "$work/second" "$work/second-bg"; then
  echo "FALHOU: a segunda abertura iniciou um daemon" >&2
  exit 1
fi

# The panel's "Quit" (the command "sair") ends the program with code 0, its last log line saying so.
shell_run h1 xdotool mousemove 1750 800
shell_run h1 /usr/bin/python3 "$host_py" click
wait_visible h1 2
panel=$(shell_visible h1 | tail -n 1)
eval "$(shell_run h1 xdotool getwindowgeometry --shell "$panel" | grep -E '^(WIDTH|HEIGHT)=')"
shell_run h1 xdotool mousemove --window "$panel" $((WIDTH - 41)) $((HEIGHT - 27)) click 1
status=0
wait_bounded "$app" 30 "fim do programa pelo painel" || status=$?
[ "$status" -eq 0 ] || { echo "FALHOU: sair terminou com $status" >&2; exit 1; }
[ "$(tail -n 1 "$log" | cut -d' ' -f2-)" = "interface: sair" ] ||
  { echo "FALHOU: a última linha do registro" >&2; tail -n 3 "$log" >&2; exit 1; }
echo ok
