#!/usr/bin/env bash
# The remote desk from glass to glass, in two simulated computers with displays (tests/harness):
# Sala (h1) serves its monitor (1920x1080 or 1280x720) to Quarto (h2), where Deroz Uzer opens it
# full screen on a monitor of the same size, so each of Sala's pixels is one of Quarto's. desk_glass_probe paints a numbered picture 60 times a second on Sala's
# monitor and watches Quarto's screen for each number: pictures per second reaching Quarto, the
# delay from painting to showing (median, p95, largest), the longest time without a new picture
# (a frozen desk), beside the same watch on Sala's own screen (the floor of the measure). The
# per-stage figures are the two programs' own statistics lines (TOVRA_DEBUG): capture and
# conversion and encoding on Sala, decoding and conversion and the stream's own delay on Quarto.
#   bench/desk_glass.sh VANTIRO PROBE [1080|720] [LOSS] [SECONDS]    (root; 77 without the harness)
# LOSS is a fraction of the video datagrams Sala drops (TOVRA_SIM_LOSS), 0 by default. SIM_KBPS=2000
# sends Sala's video through a simulated bottleneck of that speed (TOVRA_SIM_KBPS); the rate
# Sala's controller settles at is then printed from its statistics lines. Pinned to
# two cores: taskset -c 0,1 bench/desk_glass.sh … (both computers, their displays and the probe
# share them). Each computer on cores of its own, as two real computers would be, with the
# displays and the probe on others: SALA_CORES=2,3 QUARTO_CORES=4,5 taskset -c 6,7 bench/…
# PAINT_HZ=120 paints twice per capture period, so that the count is the pictures the desk carries
# rather than those a 60 Hz source keeps against the host's own 60 Hz clock (desk_glass_probe).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/harness/hosts.sh
vantiro=$(realpath "$1")
probe=$(realpath "$2")
size=${3:-1080}
loss=${4:-0}
seconds=${5:-10}
case $size in
  1080) width=1920 height=1080 ;;
  720) width=1280 height=720 ;;
  *) echo "tamanho: 1080 ou 720" >&2; exit 2 ;;
esac

if [ "${6:-}" != --inside ]; then
  "$harness" available || exit $?
  for program in Xvfb xrandr xdotool; do
    command -v $program >/dev/null || { echo "skip: $program indisponível" >&2; exit 77; }
  done
  exec "$harness" with 2 --x "$0" "$vantiro" "$probe" "$size" "$loss" "$seconds" --inside
fi

source "$here/../tests/e2e/lib.sh"
source "$here/bench_lib.sh"
start_logs
fail() {
  echo "FALHOU: $*" >&2
  for f in "$logs"/*; do [ -f "$f" ] && { echo "--- $f" >&2; head -n 12 "$f" >&2; }; done
  exit 1
}

sala=$(first_identity h1 Sala "$vantiro")
quarto=$(first_identity h2 Quarto "$vantiro")
echo "[{\"id\":\"$quarto\",\"name\":\"Quarto\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"$sala\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
echo '{"super_host":true}' >"$TOVRA_HOSTS/h2/tovra/settings.json"

for host in h1 h2; do
  "$harness" run $host xrandr --setmonitor '*TELA' "$width/500x$height/280+0+0" screen >/dev/null
done
"$harness" run h1 xdotool mousemove $((width - 20)) $((height - 20))

# The programs alone on the cores given for them, when given.
pinned() { if [ -n "$1" ]; then echo taskset -c "$1"; fi; }
TOVRA_NAME=Sala TOVRA_DEBUG=1 TOVRA_SIM_LOSS=$loss TOVRA_SIM_KBPS=${SIM_KBPS:-0} "$harness" run h1 $(pinned "${SALA_CORES:-}") \
  "$vantiro" >"$logs/sala" 2>&1 &
pids+=($!)
wait_for_line_matching() {
  local tries=300
  while ((tries-- > 0)); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wait_for_line_matching "$logs/sala" '^tovra rodando como "Sala" na porta [0-9]+$' || fail "Sala não começou"
TOVRA_NAME=Quarto "$harness" run h2 $(pinned "${QUARTO_CORES:-}") "$vantiro" >"$logs/quarto" 2>&1 &
pids+=($!)
wait_for_line "$logs/sala" "Quarto ligou o Deroz Uzer" 30 || fail "Quarto não ligou o Deroz Uzer"

wait_for_line_matching "$logs/quarto" '^mesa .*: [0-9]+x[0-9]+ em ' || fail "a mesa não abriu"
sleep 2

echo "mesa de ${width}x${height}, perda simulada $loss, gargalo ${SIM_KBPS:-nenhum} kbps, $(nproc) núcleos, ${seconds} s," \
  "${PAINT_HZ:-60} imagens pintadas por segundo" \
  "${SALA_CORES:+(Sala nos núcleos $SALA_CORES, Quarto nos $QUARTO_CORES)}"
"$probe" "$(cat "$TOVRA_HOSTS/h1/display")" "$(cat "$TOVRA_HOSTS/h2/display")" "$width" "$height" \
  "$seconds" "${PAINT_HZ:-60}" || fail "a sonda falhou"
# The programs' own statistics of the same seconds.
grep -h '\[imagem\] tela:' "$logs/sala" | sed 's/^.*\[imagem\] /Sala: /' | tail -n 3
grep -hE 'mesa [0-9]+: .*imagens/s' "$logs/quarto" | sed 's/^.*mesa /Quarto: mesa /' | tail -n 2
grep -hE 'quadros/s' "$logs/quarto" | sed 's/^/Quarto: /' | tail -n 3
grep -hE 'enviando +[0-9.]+ Mbps' "$logs/sala" | tail -n "$seconds" | sed 's/^/Sala: /'
# The rate Sala's controller wanted in the seconds measured: the target of its statistics lines
# (" 12s  enviando   1.9 Mbps (alvo   1.8) …"), the median of the last ones and the range.
targets=$(grep -hoE 'enviando +[0-9.]+ Mbps \(alvo +[0-9.]+\)' "$logs/sala" | tail -n "$seconds" |
  sed -E 's/.*alvo +([0-9.]+)\)/\1/')
if [ -n "$targets" ]; then
  sent=$(grep -hoE 'enviando +[0-9.]+ Mbps' "$logs/sala" | tail -n "$seconds" | awk '{print $2}' |
    sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "$targets" | sort -n | awk -v sent="$sent" '{v[NR]=$1} END {
    printf "Sala: alvo do controlador nos últimos %d s: mediana %.0f kbps (de %.0f a %.0f), enviado (mediana) %.0f kbps\n",
      NR, v[int((NR+1)/2)]*1000, v[1]*1000, v[NR]*1000, sent*1000 }'
fi
