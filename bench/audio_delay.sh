#!/usr/bin/env bash
# Mouth-to-ear delay of shared sound through two null sinks, each on a sound server of its own
# (the simulated computers' servers of tests/harness): clicks played into one are found by
# cross-correlation in what the other plays, with 1 % of the sound datagrams dropped, after a
# warm-up (30 s by default) in which the listener's buffer settles. Prints the delay measured by
# the clicks beside the one the listener shows. BLOCK (frames) cuts the sender's capture into
# blocks of that size, as some sound servers deliver them (0, the default: as delivered), the first
# of them FIRST frames long when given (a capture's first fragment can be short).
#   bench/audio_delay.sh AUDIO_DELAY_TOOL [SECONDS] [LOSS] [WARM-UP] [BLOCK] [FIRST]
#   (needs root; exits 77 without the harness)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/harness/hosts.sh
tool=$(realpath "$1")
seconds=${2:-20}
loss=${3:-0.01}
warm_up=${4:-30}
block=${5:-0}
first=${6:-0}

if [ "${7:-}" != --inside ]; then
  "$harness" available || exit $?
  command -v pulseaudio >/dev/null || { echo "skip: pulseaudio indisponível" >&2; exit 77; }
  exec "$harness" with 2 --sound "$0" "$tool" "$seconds" "$loss" "$warm_up" "$block" "$first" --inside
fi

a=$("$harness" pulse h1)
b=$("$harness" pulse h2)
# The sessions talk over h1's loopback; both servers are reached through their sockets. An overall
# deadline: a stalled sound server must not hang the run.
limit=$(python3 -c "import sys; print(int(float(sys.argv[1]) + float(sys.argv[2])) + 60)" "$seconds" "$warm_up")
timeout "$limit" "$harness" run h1 "$tool" "$a" "$b" "$seconds" "$loss" "$warm_up" "$block" "$first"
