#!/usr/bin/env bash
# Files dragged across the edge between two simulated computers with displays. Sala (h1) has
# Cozinha (h2) placed on its right and Cozinha has Sala on its left; both are paired through their
# peers.json. On Sala the tests' drag source (xdnd_drag) drags two files as a file manager would
# while xdotool holds the left button and pushes against the right edge: the program's border
# window there learns the files, refuses the drop, and the crossing carries them over.
# - Released over Cozinha's desktop, they land in Cozinha's desktop folder (XDG_DESKTOP_DIR) and
#   Sala's originals go to Sala's Trash. The same again with a source that holds the pointer and
#   the keyboard for its drag, as toolkit file managers do: Sala ends its drag with Escape and
#   crosses once it lets go. The set waits in Cozinha's private cache folder for drag sets (on the
#   file system of the desktop folder, so the drop is a rename) and leaves nothing there. Each file
#   is on Cozinha's disk before that rename names it, and the desktop folder after (strace).
# - Carried to Cozinha and brought back to Sala with the button held, where it is let go: nothing
#   moves, nothing lands on Cozinha's desktop.
# - With Cozinha refusing the drag's connection (its private folder for drag sets is not a
#   folder), nothing moves: the originals stay, Cozinha's desktop stays empty.
#   drag_two_hosts.sh HOSTS_SH VANTIRO DAEMON_CLIENT XDND_DRAG
set -euo pipefail
harness=$1
vantiro=$2
client=$3
drag=$4
here=$(dirname "$0")
source "$here/lib.sh"
source "$here/input_lib.sh"

if [ "${5:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null &&
    strace -f --seccomp-bpf -qq -e trace=fsync true >/dev/null 2>&1 || {
    echo "skip: Xvfb, xdotool ou strace indisponível" >&2
    exit 77
  }
  exec "$harness" with 2 --x "$0" "$harness" "$vantiro" "$client" "$drag" --inside
fi

start_logs
# input_lib's fail shows xev's log too.
touch "$logs/xev"

export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_SESSION_TIMEOUT_MS=3000
export TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
id1=$(input_identity h1 Sala)
id2=$(input_identity h2 Cozinha)
echo "[{\"id\":\"$id2\",\"name\":\"Cozinha\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"$id1\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
echo "{\"placement\":{\"$id2\":{\"edge\":\"right\",\"offset\":0.5,\"at\":5}}}" \
  >"$TOVRA_HOSTS/h1/tovra/settings.json"
echo "{\"placement\":{\"$id1\":{\"edge\":\"left\",\"offset\":0.5,\"at\":5}}}" \
  >"$TOVRA_HOSTS/h2/tovra/settings.json"

# Cozinha's desktop folder, named as a Portuguese desktop names it.
desk="$TOVRA_HOSTS/h2/home/Área de Trabalho"
mkdir -p "$desk" "$TOVRA_HOSTS/h2/xdg/config"
echo 'XDG_DESKTOP_DIR="$HOME/Área de Trabalho"' >"$TOVRA_HOSTS/h2/xdg/config/user-dirs.dirs"
docs=$TOVRA_HOSTS/h1/home/documentos
trash=$TOVRA_HOSTS/h1/xdg/data/Trash/files

# With "strace", Cozinha runs under strace, which notes its disk syncs and renames in
# $logs/h2.strace (the leak check, which cannot run under a tracer, is off for it).
start_pair() {
  "$harness" run h1 env TOVRA_TEST_XTEST_IS_PHYSICAL=1 "$vantiro" >"$logs/h1" 2>&1 &
  pid_h1=$!
  pids+=($pid_h1)
  traced_h2=
  if [ "${1:-}" = strace ]; then
    "$harness" run h2 env TOVRA_DOWNLOADS="$TOVRA_HOSTS/h2/recebidos" \
      ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
      strace -f --seccomp-bpf -qq -y -o "$logs/h2.strace" \
      -e trace=fsync,fdatasync,rename,renameat,renameat2 "$vantiro" >"$logs/h2" 2>&1 &
    pid_h2=$!
    pids+=($pid_h2)
    # The program is the child of strace that runs its file (before strace, the host's shell
    # has children of its own).
    local tries=100 program child
    program=$(readlink -f "$vantiro")
    while [ -z "$traced_h2" ] && ((tries-- > 0)); do
      for child in $(pgrep -P "$pid_h2" || true); do
        [ "$(readlink "/proc/$child/exe" 2>/dev/null)" != "$program" ] || traced_h2=$child
      done
      [ -n "$traced_h2" ] || sleep 0.05
    done
    [ -n "$traced_h2" ] || fail "Cozinha não começou sob o strace"
  else
    "$harness" run h2 env TOVRA_DOWNLOADS="$TOVRA_HOSTS/h2/recebidos" "$vantiro" >"$logs/h2" 2>&1 &
    pid_h2=$!
    pids+=($pid_h2)
  fi
  wait_for_line "$logs/h1" "conectado a Cozinha" || fail "Sala não conectou"
  wait_for_line "$logs/h2" "conectado a Sala" || fail "Cozinha não conectou"
  wait_for_line "$logs/h1" "captura de teclado e mouse instalada" || fail "sem captura em Sala"
  wait_for_line "$logs/h1" \
    "teclado e mouse: leve o cursor até a borda direita de um monitor que não tenha outro desse lado para controlar Cozinha" ||
    fail "Sala não ofereceu a borda"
}

stop_pair() {
  stop_cleanly "$pid_h1" Sala || fail "Sala não terminou bem"
  if [ -n "$traced_h2" ]; then
    # strace ends with the program's own status.
    local status=0
    kill -TERM "$traced_h2"
    wait "$pid_h2" || status=$?
    [ "$status" -eq 0 ] || fail "Cozinha terminou com o estado $status"
  else
    stop_cleanly "$pid_h2" Cozinha || fail "Cozinha não terminou bem"
  fi
  pids=()
}

# In Cozinha's strace: file $1 (a pattern of its name as strace writes it) was put on the disk
# before the rename that gave it its name on the desktop, and the desktop folder after that rename.
expect_synced_before_named() {
  local name=$1 synced renamed folder
  synced=$({ grep -n "fsync([0-9]*<[^>]*/${name}>) = 0" "$logs/h2.strace" || true; } | head -1 |
    cut -d: -f1)
  renamed=$({ grep -n "rename[a-z0-9]*(.*Trabalho/${name}\".* = 0" "$logs/h2.strace" || true; } |
    head -1 | cut -d: -f1)
  [ -n "$renamed" ] || fail "Cozinha não deu nome a $name com um rename: $(cat "$logs/h2.strace")"
  [ -n "$synced" ] && [ "$synced" -lt "$renamed" ] ||
    fail "Cozinha deu nome a $name antes de o pôr no disco: $(cat "$logs/h2.strace")"
  folder=$(tail -n "+$renamed" "$logs/h2.strace" | grep -c "fsync([0-9]*<[^>]*Trabalho>) = 0" || true)
  [ "$folder" -ge 1 ] || fail "Cozinha não pôs a pasta da mesa no disco depois de $name"
}

# Two files on Sala: one with a space and an accent, so that the URIs carry escapes.
make_files() {
  rm -rf "$docs"
  mkdir -p "$docs"
  printf 'relatório de março\n' >"$docs/relatorio.pdf"
  head -c 300000 /dev/urandom >"$docs/nota de aula é.txt"
  cp "$docs/relatorio.pdf" "$docs/nota de aula é.txt" "$logs/"
}

# The user presses the left button on a file in Sala's file manager, drags it to the right edge
# and pushes until the drag crosses to Cozinha.
# With --grab, the source holds the pointer and the keyboard.
drag_across() {
  "$harness" run h2 xdotool mousemove 100 100
  "$harness" run h1 xdotool mousemove 3700 400
  "$harness" run h1 "$drag" "$@" "$docs/relatorio.pdf" "$docs/nota de aula é.txt" >"$logs/drag" 2>&1 &
  drag_pid=$!
  pids+=($drag_pid)
  sleep 0.2
  "$harness" run h1 xdotool mousedown 1 mousemove 3800 400 mousemove 3839 400
  local tries=100
  while ((tries-- > 0)); do
    grep -q '^lista entregue' "$logs/drag" && break
    "$harness" run h1 xdotool mousemove_relative 1 0
    sleep 0.05
  done
  grep -q '^lista entregue' "$logs/drag" || fail "a borda de Sala não pediu a lista: $(cat "$logs/drag")"
  tries=50
  while ((tries-- > 0)); do
    grep -qxF "$LINE_CONTROL_OUT" "$logs/h1" && break
    "$harness" run h1 xdotool mousemove_relative 10 0
    sleep 0.05
  done
  wait_for_line "$logs/h1" "$LINE_CONTROL_OUT" 5 || fail "o arrasto não atravessou"
  wait_for_line "$logs/h2" "← Sala está arrastando 2 item(ns) para cá" 10 ||
    fail "Cozinha não soube do arrasto"
}

# Over Cozinha's desktop, away from the edge, the user lets go; the source saw EXPECTED last.
release_over_desktop() {
  local expected=${1:-solto sem alvo}
  "$harness" run h1 xdotool mousemove_relative 300 200
  wait_pointer h2 'x > 200' || fail "o ponteiro de Cozinha não andou: $x,$y"
  "$harness" run h1 xdotool mouseup 1
  wait_bounded "$drag_pid" 20 "fonte do arrasto" || fail "a fonte do arrasto não terminou: $(cat "$logs/drag")"
  grep -qxF "$expected" "$logs/drag" || fail "a fonte viu outra coisa: $(cat "$logs/drag")"
}

# --- moved: released over Cozinha's desktop, from either kind of source ---
for source_kind in plain grab; do
make_files
if [ "$source_kind" = plain ]; then start_pair strace; else start_pair; fi
if [ "$source_kind" = grab ]; then
  drag_across --grab
  grep -qxF 'cancelado com Escape' "$logs/drag" || fail "a fonte não foi cancelada: $(cat "$logs/drag")"
  release_over_desktop 'solto depois de cancelado'
  if grep -qF "outro programa está segurando" "$logs/h1"; then fail "Sala recusou a borda"; fi
else
  drag_across
  release_over_desktop
fi
wait_for_line "$logs/h2" "← 2 arquivo(s) de Sala em $desk" 10 || fail "Cozinha não pôs os arquivos na mesa"
cmp -s "$desk/relatorio.pdf" "$logs/relatorio.pdf" || fail "relatorio.pdf não chegou inteiro"
cmp -s "$desk/nota de aula é.txt" "$logs/nota de aula é.txt" || fail "a nota não chegou inteira"
wait_for_line "$logs/h1" "→ 2 item(ns) movido(s) para Cozinha; os originais foram para a Lixeira" 10 ||
  fail "os originais não foram para a Lixeira"
[ ! -e "$docs/relatorio.pdf" ] && [ ! -e "$docs/nota de aula é.txt" ] ||
  fail "os originais ficaram em Sala"
cmp -s "$trash/relatorio.pdf" "$logs/relatorio.pdf" || fail "relatorio.pdf não está na Lixeira de Sala"
cmp -s "$trash/nota de aula é.txt" "$logs/nota de aula é.txt" || fail "a nota não está na Lixeira"
if grep -q "solte numa pasta ou na mesa" "$logs/h2"; then fail "a mesa não contou como pasta"; fi
# The set was kept on the home's file system, in a private folder, and nothing of it stayed there.
sets=$TOVRA_HOSTS/h2/xdg/cache/tovra/drag
[ "$(stat -c %a "$sets")" = 700 ] || fail "a pasta dos conjuntos arrastados não é privada"
[ -z "$(ls -A "$sets")" ] || fail "sobrou nos conjuntos arrastados: $(ls -A "$sets")"
stop_pair
if [ "$source_kind" = plain ]; then
  expect_synced_before_named 'relatorio\.pdf'
  expect_synced_before_named 'nota de aula [^/>"]*\.txt'
fi
rm -rf "${desk:?}"/* "${trash%/files}"
done

# Nothing moved: Sala's originals where they were, Cozinha's desktop and Sala's Trash empty.
expect_nothing_moved() {
  cmp -s "$docs/relatorio.pdf" "$logs/relatorio.pdf" || fail "relatorio.pdf saiu de Sala"
  cmp -s "$docs/nota de aula é.txt" "$logs/nota de aula é.txt" || fail "a nota saiu de Sala"
  [ -z "$(ls -A "$desk")" ] || fail "algo chegou à mesa de Cozinha: $(ls -A "$desk")"
  [ ! -e "$trash" ] || [ -z "$(ls -A "$trash")" ] || fail "algo foi para a Lixeira de Sala"
  if grep -q "os originais foram para a Lixeira" "$logs/h1"; then fail "Sala jogou os originais fora"; fi
  if grep -q "^← 2 arquivo(s) de Sala" "$logs/h2"; then fail "Cozinha pôs os arquivos em algum lugar"; fi
}

# --- cancelled: carried over, brought back and let go on Sala ---
make_files
start_pair
drag_across
"$harness" run h1 xdotool mousemove_relative 100 0
sleep 0.3
"$harness" run h1 xdotool mousemove_relative -- -120 0
"$harness" run h1 xdotool mousemove_relative -- -12 0
wait_for_line "$logs/h1" "$LINE_BACK" 10 || fail "o controle não voltou com o botão apertado"
"$harness" run h1 xdotool mouseup 1
wait_bounded "$drag_pid" 20 "fonte do arrasto" || fail "a fonte do arrasto não terminou: $(cat "$logs/drag")"
# The set reached Cozinha and waits there for a drop that never comes.
wait_for_line "$logs/h1" "→ arquivos arrastados entregues a Cozinha (2 itens)" 10 ||
  fail "o conjunto não chegou a Cozinha"
sleep 0.5
expect_nothing_moved
stop_pair

# --- refused: Cozinha cannot take the drag's set ---
make_files
mkdir -p "$TOVRA_HOSTS/h2/xdg/cache/tovra"
rm -rf "$TOVRA_HOSTS/h2/xdg/cache/tovra/drag"
echo 'não é uma pasta' >"$TOVRA_HOSTS/h2/xdg/cache/tovra/drag"
chmod 700 "$TOVRA_HOSTS/h2/xdg/cache" "$TOVRA_HOSTS/h2/xdg/cache/tovra"
start_pair
drag_across
grep -q "^os arquivos arrastados não chegaram a Cozinha: " <(
  tries=100
  while ((tries-- > 0)); do
    grep -m1 "^os arquivos arrastados não chegaram a Cozinha: " "$logs/h1" && break
    sleep 0.1
  done
) || fail "Sala não disse que Cozinha recusou"
release_over_desktop
sleep 0.5
expect_nothing_moved
stop_pair

echo ok
