#!/usr/bin/env bash
# Two computers, each running the whole program under a display of its own with a session bus and a
# tray host: the pairing window opens on both, both show the same code, a click on the confirm button
# of each pairs them, and the daemons connect. Screenshots of each step are kept.
#   shell_pair.sh HOSTS_SH VANTIRO TRAY_HOST_PY SHOTS_DIR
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
  for h in h1 h2; do cp "$work/$h.out" "$shots/pair-$h.out" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export TOVRA_TEST_HOUSEKEEPING_MS=300
for h in h1 h2; do
  shell_desktop "$h" "$work/$h"
  shell_run "$h" env TOVRA_DEBUG=1 VANTIRO_ABRIR=parear "$vantiro" >"$work/$h.out" 2>&1 &
  pids+=($!)
done
for h in h1 h2; do wait_for_line "$work/$h.out" "interface: janela parear aberta" 60; done

# Both reach the confirmation with the same code.
code_of() { grep '^\[debug\] interface: pareamento ' "$work/$1.out" | grep -o '"code":"[0-9 ]*"' | tail -n 1; }
tries=300
while { [ -z "$(code_of h1)" ] || [ -z "$(code_of h2)" ]; } && ((tries-- > 0)); do sleep 0.1; done
[ -n "$(code_of h1)" ] && [ "$(code_of h1)" = "$(code_of h2)" ] ||
  { echo "FALHOU: códigos '$(code_of h1)' e '$(code_of h2)'" >&2; grep pareamento "$work"/h*.out >&2; exit 1; }
sleep 1
for h in h1 h2; do shell_shot "$h" "$shots/pair-1-codigo-$h.png"; done

# The confirm button of each pairing window ("Yes, connect" beside the question, right of the code),
# clicked where the page draws it in the 660 × 430 window.
PAIR_YES_X=558
PAIR_YES_Y=258
for h in h1 h2; do
  window=$(shell_visible "$h" | head -n 1)
  shell_run "$h" xdotool mousemove --window "$window" "$PAIR_YES_X" "$PAIR_YES_Y" click 1
done
wait_for_line "$work/h1.out" "conectado a h2" 30
wait_for_line "$work/h2.out" "conectado a h1" 30
sleep 1
for h in h1 h2; do shell_shot "$h" "$shots/pair-2-pareados-$h.png"; done
echo ok
