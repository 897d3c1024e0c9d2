#!/usr/bin/env bash
# The whole program as built by default (no update host, key or support address) on one computer
# with a display, a session bus and a tray host: it says at start that it will look for no update
# and starts no update watcher; its General and Help sections are shot for a person to look at
# (automatic updates not set up; e-mail only); the tray's "Sair do Vantiro" ends it with code 0.
#   shell_online_off.sh HOSTS_SH VANTIRO TRAY_HOST_PY SHOTS_DIR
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
  rm -rf "$work"
}
trap cleanup EXIT

shell_desktop h1 "$work/h1"
shell_run h1 "$vantiro" >"$work/out" 2>&1 &
app=$!
pids+=($app)
log="$TOVRA_HOSTS/h1/tovra/vantiro.log"

wait_for_line "$work/out" "interface: janela boas-vindas aberta" 60
# The log's lines carry the time first.
said="atualização: este build não tem servidor de atualização ou chave; nenhuma procura"
tries=50
until cut -d' ' -f2- "$log" 2>/dev/null | grep -qxF "$said"; do
  ((tries-- > 0)) || { echo "FALHOU: o registro não diz: $said" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done

# The main window's General and Help sections, for a person to look at.
shell_run h1 /usr/bin/python3 "$host_py" close "$(shell_visible h1 | head -n 1)"
wait_visible h1 0
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_visible h1 1
main_window=$(shell_visible h1 | head -n 1)
sleep 1
shell_run h1 xdotool mousemove --window "$main_window" 100 351 click 1
sleep 1
shell_shot h1 "$shots/sem-servicos-geral.png"
shell_run h1 xdotool mousemove --window "$main_window" 100 600 click 1
sleep 1
shell_shot h1 "$shots/sem-servicos-ajuda.png"

# No update check ran: no line of one in the log.
if cut -d' ' -f2- "$log" | grep -v 'nenhuma procura' | grep -q '^atualização'; then
  echo "FALHOU: houve uma procura de atualização" >&2
  grep 'atualiza' "$log" >&2
  exit 1
fi

shell_run h1 /usr/bin/python3 "$host_py" menu "Sair do Vantiro"
status=0
wait_bounded "$app" 30 "fim do programa pelo menu" || status=$?
[ "$status" -eq 0 ] || { echo "FALHOU: sair terminou com $status" >&2; exit 1; }
echo ok
