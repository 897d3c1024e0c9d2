#!/usr/bin/env bash
# The actions of the pages in the whole program, as a person does them, on two computers with
# displays, session buses and tray hosts (Sala, h1, and Cozinha, h2, paired through peers.json):
# - a pairing window closed stays closed: opening the main window and the tray panel starts no
#   hidden pairing run (no pairing step, no pairing announcement);
# - the panel's "Send a file" opens the file chooser; the path typed there sends that file, which
#   arrives on Cozinha with the same SHA-256;
# - the program holds its name, io.vantiro.app, on the session bus, and its notifications name
#   that desktop entry;
# - "Open folder" (received files, and the folder of files received on the clipboard) and the
#   support form's mail link reach the system's launcher (a recording `gio` first on PATH);
# - "Open log" shows vantiro.log selected by the file manager on the session bus (a recording
#   one), and opens the log's folder through the launcher while no file manager is there;
# - a second launch with --fundo while the program runs brings up one main window;
# - SIGTERM with windows open ends the program with status 0, "interface: sair" its last log line;
#   SIGINT too; "--help" and "--version" answer and start nothing.
#   shell_actions.sh HOSTS_SH VANTIRO TRAY_HOST_PY DAEMON_CLIENT MDNS_PEER SHOTS_DIR
set -euo pipefail
harness=$1
vantiro=$2
host_py=$3
client=$4
mdns_peer=$5
shots=$6

if [ "${7:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-daemon >/dev/null &&
    command -v xclip >/dev/null ||
    { echo "skip: Xvfb, xdotool, xclip ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$host_py" "$client" "$mdns_peer" "$shots" \
    --inside
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"

mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  reap_pids 10
  for h in h1 h2; do cp "$work/$h.out" "$shots/actions-$h.out" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FALHOU: $*" >&2
  echo "--- Sala:" >&2; grep -v 'Gtk-CRITICAL\|^$' "$work/h1.out" >&2 || true
  echo "--- Cozinha:" >&2; cat "$work/h2.out" >&2 || true
  exit 1
}

id1=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
id2=$(TOVRA_NAME=Cozinha "$harness" run h2 "$client" identity)
echo "[{\"id\":\"$id2\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
for h in h1 h2; do echo '{"welcomed":true}' >"$TOVRA_HOSTS/$h/tovra/settings.json"; done

# The system's launcher as the program finds it: the first gio on PATH, which writes down its
# arguments.
mkdir -p "$work/bin" "$work/in"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/gio.log"\n' "$work" >"$work/bin/gio"
chmod +x "$work/bin/gio"
head -c 300000 /dev/urandom >"$work/envio-teste.bin"

for h in h1 h2; do shell_desktop "$h" "$work/$h"; done
# Asking for the usage or the version starts nothing: no daemon, no log.
for option in --help --version; do
  shell_run h1 "$vantiro" "$option" >"$work/answer" 2>&1 || fail "$option terminou com erro"
  grep -q 'escutando\|rodando\|iniciando' "$work/answer" && fail "$option começou o programa"
done
[ "$(cat "$work/answer")" = "Vantiro 0.4.1" ] || fail "--version: $(cat "$work/answer")"
[ ! -e "$TOVRA_HOSTS/h1/tovra/vantiro.log" ] || fail "--help ou --version escreveu no registro"
# Sala starts with its pairing window; Cozinha in the background.
shell_run h1 env TOVRA_DEBUG=1 VANTIRO_ABRIR=parear PATH="$work/bin:$PATH" "$vantiro" \
  >"$work/h1.out" 2>&1 &
app=$!
pids+=($app)
shell_run h2 env TOVRA_DEBUG=1 TOVRA_DOWNLOADS="$work/in" "$vantiro" --fundo >"$work/h2.out" 2>&1 &
app2=$!
pids+=($app2)
log="$TOVRA_HOSTS/h1/tovra/vantiro.log"
wait_for_line "$work/h1.out" "interface: janela parear aberta" 60 || fail "a janela de pareamento"
wait_for_line "$work/h1.out" "conectado a Cozinha" 60 || fail "Sala não se conectou"
# The name the program is known by on the session bus.
owner=$(shell_run h1 gdbus call --session --dest org.freedesktop.DBus \
  --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner io.vantiro.app)
[ "$owner" = "(true,)" ] || fail "io.vantiro.app sem dono no barramento de sessão: $owner"

# The pairing window shows its run; closing it ends the run.
closes() { grep -c 'interface: janela .* fechada' "$work/h1.out" || true; }
searching() { grep -c '^\[debug\] interface: pareamento {"step":"searching"' "$work/h1.out" || true; }
tries=300
while [ "$(searching)" -eq 0 ] && ((tries-- > 0)); do sleep 0.1; done
[ "$(searching)" -eq 1 ] || fail "a janela de pareamento não começou a procurar"
wait_visible h1 1
shell_run h1 /usr/bin/python3 "$host_py" close "$(shell_visible h1 | head -n 1)"
wait_visible h1 0 || fail "a janela de pareamento não fechou ($(closes) pedido(s) de fechar recebido(s))"
tries=100
until grep -q '^\[debug\] interface: pareamento {"step":"failed"' "$work/h1.out" || ((tries-- == 0)); do
  sleep 0.1
done
((tries >= 0)) || fail "fechar a janela de pareamento não encerrou o pareamento"

# The main window from the tray menu, then the panel from the icon: no pairing starts behind them,
# and Cozinha, browsing meanwhile, hears no pairing announcement.
# The listener is stopped with its own TERM below (every step of `run` execs, so $! is the
# listener itself) rather than under `timeout`: the SIGCONT that `timeout` sends after its TERM can
# leave a sanitizer's exit-time leak check stopped for good.
"$harness" run h2 "$mdns_peer" --browse >"$work/browse" 2>&1 &
browse=$!
pids+=($browse)
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_for_line "$work/h1.out" "interface: janela main aberta" || fail "a janela principal"
main=$(shell_visible h1 | head -n 1)
shell_run h1 xdotool mousemove 1750 800
shell_run h1 /usr/bin/python3 "$host_py" click
wait_visible h1 2 || fail "o painel não abriu"
panel=$(shell_visible h1 | grep -vx "$main" | head -n 1)
# The events of both windows have reached every page once the panel has drawn and asked for its
# height; a pairing run would have begun on them at once.
sleep 2
[ "$(searching)" -eq 1 ] || fail "abrir a janela principal começou um pareamento escondido"
kill -TERM "$browse" 2>/dev/null || true
if ! wait_gone "$browse" 20; then
  kill -KILL "$browse" 2>/dev/null || true
  wait "$browse" 2>/dev/null || true
  fail "o ouvinte mDNS de Cozinha não terminou 20 s depois do TERM: $(cat "$work/browse")"
fi
browse_status=0
wait "$browse" || browse_status=$?
[ "$browse_status" -eq 0 ] && grep -qx 'stopped' "$work/browse" ||
  fail "o ouvinte mDNS de Cozinha terminou com $browse_status: $(cat "$work/browse")"
grep -q 'name: "Sala"' "$work/browse" || fail "Cozinha não ouviu Sala: $(cat "$work/browse")"
if grep -q 'pairing: true' "$work/browse"; then
  fail "Sala se anuncia em modo de pareamento sem janela de pareamento: $(cat "$work/browse")"
fi

# "Send a file" in the panel (one device connected: it goes to that one): the chooser opens; the
# path typed into its location field (Ctrl+L) and Enter send the file.
eval "$(shell_run h1 xdotool getwindowgeometry --shell "$panel" | grep -E '^(WIDTH|HEIGHT)=')"
shell_run h1 xdotool mousemove --window "$panel" 60 $((HEIGHT - 180)) click 1
tries=100
chooser=""
while [ -z "$chooser" ] && ((tries-- > 0)); do
  chooser=$(shell_run h1 xdotool search --onlyvisible --name '^Enviar arquivo$' 2>/dev/null | head -n 1 || true)
  [ -n "$chooser" ] || sleep 0.1
done
[ -n "$chooser" ] || fail "o seletor de arquivo não apareceu"
sleep 0.5
shell_shot h1 "$shots/actions-1-seletor.png"
shell_run h1 xdotool windowfocus --sync "$chooser"
shell_run h1 xdotool key --delay 100 ctrl+l
sleep 0.3
shell_run h1 xdotool type --delay 30 "$work/envio-teste.bin"
sleep 0.3
shell_run h1 xdotool key Return
tries=200
until [ -f "$work/in/envio-teste.bin" ] && [ "$(stat -c %s "$work/in/envio-teste.bin")" -eq 300000 ] ||
  ((tries-- == 0)); do
  sleep 0.1
done
[ -f "$work/in/envio-teste.bin" ] || fail "o arquivo escolhido não chegou a Cozinha"
[ "$(sha256sum <"$work/in/envio-teste.bin")" = "$(sha256sum <"$work/envio-teste.bin")" ] ||
  fail "o arquivo chegou diferente"
# Cozinha's notification of the file names the program's desktop entry.
wait_for_line "$work/h2/note-entries" io.vantiro.app || fail "a notificação não traz io.vantiro.app"

# The main window's Files section: "Open folder" opens the received-files folder.
shell_run h1 /usr/bin/python3 "$host_py" menu "Abrir o Vantiro"
wait_visible h1 1
eval "$(shell_run h1 xdotool getwindowgeometry --shell "$main" | grep -E '^(WIDTH|HEIGHT)=')"
shell_run h1 xdotool mousemove --window "$main" 71 312 click 1
sleep 1
shell_shot h1 "$shots/actions-2-arquivos.png"
shell_run h1 xdotool mousemove --window "$main" $((WIDTH - 107)) 168 click 1
wait_for_line "$work/gio.log" "open -- $TOVRA_HOSTS/h1/home/Downloads/Vantiro" ||
  fail "Abrir pasta não chegou ao gio"

# Files copied on Cozinha arrive in Sala's clipboard; the Clipboard section's "Open folder" opens the
# folder they were received in.
mkdir -p "$TOVRA_HOSTS/h2/copiar"
printf 'recado' >"$TOVRA_HOSTS/h2/copiar/recado.txt"
printf 'file://%s\r\n' "$TOVRA_HOSTS/h2/copiar/recado.txt" >"$work/uris"
"$harness" run h2 xclip -selection clipboard -t text/uri-list -i <"$work/uris"
tries=200
until grep -q '^← área de transferência recebida' "$work/h1.out" || ((tries-- == 0)); do sleep 0.1; done
grep -q '^← área de transferência recebida' "$work/h1.out" || fail "os arquivos copiados não chegaram a Sala"
shell_run h1 xdotool mousemove --window "$main" 71 197 click 1
clip_folder() { sed -n "s|^open -- \($TOVRA_HOSTS/h1/xdg/runtime/tovra/clipboard/.*\)$|\1|p" "$work/gio.log"; }
tries=40
until [ -n "$(clip_folder)" ] || ((tries-- == 0)); do
  shell_run h1 xdotool mousemove --window "$main" $((WIDTH - 107)) 251 click 1
  sleep 0.5
done
shell_shot h1 "$shots/actions-2b-area.png"
[ -n "$(clip_folder)" ] || fail "a pasta do que foi copiado não chegou ao gio: $(cat "$work/gio.log")"
[ "$(cat "$(clip_folder | head -n 1)/recado.txt")" = recado ] || fail "a pasta aberta não tem o que foi copiado"

# The General section's "Open log": with no file manager on the bus, the log's folder opens through
# the launcher; with one, it shows vantiro.log selected. A click until each is heard.
shell_run h1 xdotool mousemove --window "$main" 112 $((HEIGHT - 83)) click 1
sleep 1
shell_shot h1 "$shots/actions-3a-geral.png"
open_log() { shell_run h1 xdotool mousemove --window "$main" 333 478 click 1; }
tries=40
until grep -qxF "open -- $TOVRA_HOSTS/h1/tovra" "$work/gio.log" || ((tries-- == 0)); do
  open_log
  sleep 0.5
done
grep -qxF "open -- $TOVRA_HOSTS/h1/tovra" "$work/gio.log" ||
  fail "Abrir registro sem gerenciador de arquivos não abriu a pasta: $(cat "$work/gio.log")"
shell_run h1 /usr/bin/python3 "$host_py" files "$work/h1" >"$work/files.log" 2>&1 &
files=$!
pids+=($files)
tries=100
while [ ! -e "$work/h1/files-ready" ] && ((tries-- > 0)); do sleep 0.05; done
[ -e "$work/h1/files-ready" ] || fail "o gerenciador de arquivos não subiu: $(cat "$work/files.log")"
tries=40
until grep -qxF "file://$TOVRA_HOSTS/h1/tovra/vantiro.log" "$work/h1/shown" 2>/dev/null ||
  ((tries-- == 0)); do
  open_log
  sleep 0.5
done
grep -qxF "file://$TOVRA_HOSTS/h1/tovra/vantiro.log" "$work/h1/shown" 2>/dev/null ||
  fail "Abrir registro não mostrou vantiro.log: $(cat "$work/h1/shown" 2>/dev/null)"
kill "$files" 2>/dev/null || true

# The support form without a way to the support service: its error offers the mail link.
shell_run h1 xdotool mousemove --window "$main" 112 $((HEIGHT - 121)) click 1
sleep 1
shell_run h1 xdotool mousemove --window "$main" 700 250 click 1
shell_run h1 xdotool type --delay 30 "ana@example.com"
shell_run h1 xdotool mousemove --window "$main" 700 330 click 1
shell_run h1 xdotool type --delay 30 "nada funciona"
shell_run h1 xdotool mousemove --window "$main" $((WIDTH - 75)) $((HEIGHT - 45)) click 1
sleep 1
shell_shot h1 "$shots/actions-3-revisao.png"
shell_run h1 xdotool mousemove --window "$main" $((WIDTH - 75)) $((HEIGHT - 45)) click 1
# The failure comes back at once (no route out of the simulated network) and shows the link above
# the request; a click where it appears, until the launcher hears of it.
tries=40
until grep -qxF "open -- mailto:suporte@vantiro.io" "$work/gio.log" || ((tries-- == 0)); do
  shell_run h1 xdotool mousemove --window "$main" 394 155 click 1
  sleep 0.5
done
shell_shot h1 "$shots/actions-4-erro.png"
grep -qxF "open -- mailto:suporte@vantiro.io" "$work/gio.log" || fail "o endereço não chegou ao gio"

# A second launch with --fundo while the program runs, every window closed: the main window opens,
# once, and the second process ends at once.
shell_run h1 /usr/bin/python3 "$host_py" close "$main"
wait_visible h1 0 || fail "a janela principal não fechou ($(closes) pedido(s) de fechar recebido(s))"
opened=$(grep -c 'interface: janela main aberta' "$work/h1.out")
shell_run h1 "$vantiro" --fundo >"$work/second" 2>&1 || fail "a segunda abertura falhou: $(cat "$work/second")"
grep -qxF "o Vantiro já está aberto: este processo termina" "$work/second" ||
  fail "a segunda abertura: $(cat "$work/second")"
wait_visible h1 1 || fail "a segunda abertura com --fundo não abriu a janela principal"
[ "$(shell_visible h1)" = "$main" ] || fail "a janela visível não é a principal"
[ "$(grep -c 'interface: janela main aberta' "$work/h1.out")" -eq $((opened + 1)) ] ||
  fail "a segunda abertura devia abrir a janela principal uma vez"

# SIGTERM with the main window open: the quit steps run, status 0, the log's last line says so.
program=$(pgrep -P "$app")
[ "$(readlink "/proc/$program/exe")" = "$(readlink -f "$vantiro")" ] || fail "não achei o programa"
kill -TERM "$program"
status=0
wait_bounded "$app" 30 "fim do programa com SIGTERM" || status=$?
[ "$status" -eq 0 ] || fail "SIGTERM terminou o programa com $status"
[ "$(tail -n 1 "$log" | cut -d' ' -f2-)" = "interface: sair" ] ||
  fail "a última linha do registro: $(tail -n 3 "$log")"
# Ctrl+C (SIGINT) on Cozinha, in the tray with its panel built, ends it the same way.
other=$(pgrep -P "$app2")
[ "$(readlink "/proc/$other/exe")" = "$(readlink -f "$vantiro")" ] || fail "não achei o programa de Cozinha"
kill -INT "$other"
status=0
wait_bounded "$app2" 30 "fim de Cozinha com SIGINT" || status=$?
[ "$status" -eq 0 ] || fail "SIGINT terminou Cozinha com $status"
[ "$(tail -n 1 "$TOVRA_HOSTS/h2/tovra/vantiro.log" | cut -d' ' -f2-)" = "interface: sair" ] ||
  fail "a última linha do registro de Cozinha: $(tail -n 3 "$TOVRA_HOSTS/h2/tovra/vantiro.log")"
echo ok
