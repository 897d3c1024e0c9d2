#!/usr/bin/env bash
# Each simulated computer made with --x has a display of its own, reachable from inside the host
# through DISPLAY and from the machine; `monitors` gives it two monitors; `down` ends the servers.
#   x11_hosts.sh HOSTS_SH
set -euo pipefail
harness=$1

if [ "${2:-}" = --inside ]; then
  facts=$3
  d1=$("$harness" display h1)
  d2=$("$harness" display h2)
  [ "$d1" != "$d2" ] || { echo "as duas máquinas têm o mesmo display $d1" >&2; exit 1; }
  # Inside a host, DISPLAY is the host's own display.
  [ "$("$harness" run h1 sh -c 'echo $DISPLAY')" = "$d1" ] || { echo "DISPLAY errado em h1" >&2; exit 1; }
  "$harness" monitors h1
  "$harness" run h1 xrandr --listmonitors | grep -q '^Monitors: 2' || {
    echo "h1 não tem dois monitores" >&2
    exit 1
  }
  # h2 keeps its one whole-screen monitor, and its pointer moves apart from h1's.
  DISPLAY=$d2 xrandr --listmonitors | grep -q '^Monitors: 1' || { echo "h2 mudou" >&2; exit 1; }
  "$harness" run h2 xdotool mousemove 10 20
  "$harness" run h1 xdotool mousemove 30 40
  [ "$(DISPLAY=$d2 xdotool getmouselocation --shell | head -n 2 | tr '\n' ' ')" = "X=10 Y=20 " ] || {
    echo "o ponteiro de h2 não ficou onde foi posto" >&2
    exit 1
  }
  cat "$TOVRA_HOSTS"/h*/xvfb.pid >"$facts"
  exit 0
fi

"$harness" available || exit $?
command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xrandr >/dev/null || {
  echo "skip: Xvfb, xdotool ou xrandr indisponível" >&2
  exit 77
}
facts=$(mktemp)
trap 'rm -f "$facts"' EXIT
"$harness" with 2 --x "$0" "$harness" --inside "$facts"
# The servers ended with the hosts.
while read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then
    echo "o Xvfb $pid ficou rodando" >&2
    exit 1
  fi
done <"$facts"
[ -s "$facts" ] || { echo "nenhum Xvfb anotado" >&2; exit 1; }
echo ok
