#!/usr/bin/env bash
# The program started after an update ("--esperar <pid>") on one computer with a display and a
# session bus: while the old program runs it starts nothing (no instance, no daemon), a launch
# meanwhile still reaches the old one; once the old one has ended the new one takes the single
# instance and its daemon starts, and it is then the only instance.
#   update_restart.sh HOSTS_SH VANTIRO TRAY_HOST_PY
set -euo pipefail
harness=$1
vantiro=$2
host_py=$3

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null ||
    { echo "skip: Xvfb ou dbus-daemon indisponível" >&2; exit 77; }
  exec "$harness" with 1 --x "$0" "$harness" "$vantiro" "$host_py" --inside
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/shell_lib.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for f in "$work"/*.pid; do [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  reap_pids 10
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the program with the arguments after $1 (its output file), in the background, the pid of
# the program itself going to "$1.pid" (the commands in front of it exec it).
start_program() {
  local out=$1
  shift
  shell_run h1 sh -c 'echo $$ >"$0.pid"; exec "$@"' "$out" "$vantiro" "$@" >"$out" 2>&1 &
  pids+=($!)
  local tries=100
  while [ ! -s "$out.pid" ] && ((tries-- > 0)); do sleep 0.05; done
}

# Ends the program of output file $1 with SIGTERM; fails unless it exits with status 0.
end_program() {
  local out=$1 waiter=$2 status=0
  kill -TERM "$(cat "$out.pid")"
  wait_bounded "$waiter" 30 "fim do programa de $out" || status=$?
  [ "$status" -eq 0 ] || { echo "FALHOU: $out terminou com o estado $status" >&2; return 1; }
}

shell_desktop h1 "$work/h1"
start_program "$work/old" --fundo
old_waiter=$!
old=$(cat "$work/old.pid")
wait_for_line "$work/old" "interface: janela boas-vindas aberta" 60

# The new program waits for the old one: nothing of its start happens meanwhile.
start_program "$work/new" --esperar "$old" --fundo
new_waiter=$!
new=$(cat "$work/new.pid")
# A launch meanwhile still finds the old program as the instance.
shell_run h1 "$vantiro" --fundo >"$work/other" 2>&1
grep -qxF "o Vantiro já está aberto: este processo termina" "$work/other" ||
  { echo "FALHOU: a instância devia ser a do programa antigo" >&2; cat "$work/other" >&2; exit 1; }
[ ! -s "$work/new" ] || { echo "FALHOU: o programa novo começou antes do antigo terminar" >&2; cat "$work/new" >&2; exit 1; }
kill -0 "$new" || { echo "FALHOU: o programa novo terminou cedo" >&2; exit 1; }

# The old program ends; the new one starts as the instance with a daemon of its own.
end_program "$work/old" "$old_waiter"
wait_for_line "$work/new" "Vantiro 0.4.1 iniciando (linux)" 60
if grep -qxF "o Vantiro já está aberto: este processo termina" "$work/new"; then
  echo "FALHOU: o programa novo achou outra instância" >&2
  exit 1
fi
wait_for_line "$work/new" "interface: janela boas-vindas aberta" 60
grep -q '^tovra rodando como ' "$work/new" ||
  { echo "FALHOU: o daemon do programa novo não subiu" >&2; cat "$work/new" >&2; exit 1; }

# It is the only instance: a later launch hands over to it and ends.
shell_run h1 "$vantiro" >"$work/later" 2>&1
grep -qxF "o Vantiro já está aberto: este processo termina" "$work/later" ||
  { echo "FALHOU: depois da troca devia haver uma instância" >&2; cat "$work/later" >&2; exit 1; }
wait_for_line "$work/new" "interface: janela main aberta" 60
end_program "$work/new" "$new_waiter"
echo ok
