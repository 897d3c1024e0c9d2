#!/usr/bin/env bash
# File sending between two simulated computers (tests/harness): a file of SIZE MiB (1024 by
# default) goes from Sala (h1, the program's sending code in file_send_tool, with Sala's identity)
# to the running program on Cozinha (h2), over the encrypted Transfer connection, into Cozinha's
# received-files folder. In the same run the same bytes go over one plain TCP connection from h1
# to h2, twice: written into the page cache only, and durable as the program keeps a received
# file (synced to disk, renamed, its folder synced, before the copy counts as arrived): the
# reference. Prints the three rates in MB/s, the program's ratio to the durable copy (the target
# is at least 0.6 on 8 cores, 0.4 pinned to 2) and to the page-cache copy, and the peak memory of
# the sender and of the receiving program.
#   bench/file_send.sh VANTIRO FILE_SEND_TOOL [SIZE_MIB]   (needs root; exits 77 without it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/harness/hosts.sh
vantiro=$(realpath "$1")
tool=$(realpath "$2")
size_mib=${3:-1024}

if [ "${4:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$vantiro" "$tool" "$size_mib" --inside
fi

work=$(mktemp -d)
pid_h2=
cleanup() {
  [ -n "$pid_h2" ] && kill "$pid_h2" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_grep() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: $2 não apareceu em $1" >&2
  cat "$1" >&2
  exit 1
}

id1=$(TOVRA_NAME=Sala "$harness" run h1 "$tool" identity)
TOVRA_NAME=Cozinha "$harness" run h2 "$tool" identity >/dev/null
echo "[{\"id\":\"$id1\",\"name\":\"Sala\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
received=$TOVRA_HOSTS/h2/recebidos
"$harness" run h2 env TOVRA_NO_INPUT=1 TOVRA_DOWNLOADS="$received" "$vantiro" >"$work/h2" 2>&1 &
pid_h2=$!
wait_grep "$work/h2" "rodando"
port=$(sed -n 's/^tovra rodando como ".*" na porta \([0-9]*\)$/\1/p' "$work/h2")
addr=$("$harness" addr h2)
# The receiving program's process (the child of the harness's wrapper).
program=$(pgrep -n -f "^$vantiro\$" || pgrep -n -f "$vantiro")

source_file=$TOVRA_HOSTS/h1/envio.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$source_file"
bytes=$(stat -c %s "$source_file")
sync

out=$(TOVRA_NAME=Sala "$harness" run h1 "$tool" send "$addr:$port" "$source_file")
# The figures' own line: the program's log lines are written by a thread of their own and may
# come after it.
read -r _ secs _ sender_kib <<<"$(grep '^segundos ' <<<"$out" | tail -n 1)"
receiver_kib=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB$/\1/p' "/proc/$program/status")
cmp -s "$source_file" "$received/envio.bin" || { echo "bench: o arquivo chegou diferente" >&2; exit 1; }
rm -f "$received/envio.bin"
sync

# The raw copy over TCP; $1 is empty (into the page cache) or "durable". Sets raw_secs, raw_kib.
raw_copy() {
  "$harness" run h2 "$tool" raw-serve 45100 "$TOVRA_HOSTS/h2/raw.bin" $1 >"$work/raw" 2>&1 &
  raw_pid=$!
  wait_grep "$work/raw" "ouvindo"
  raw_out=$("$harness" run h1 "$tool" raw-send "$addr:45100" "$source_file")
  wait "$raw_pid"
  read -r _ raw_secs _ raw_kib <<<"$(grep '^segundos ' <<<"$raw_out" | tail -n 1)"
  [ "$(stat -c %s "$TOVRA_HOSTS/h2/raw.bin")" = "$bytes" ] || { echo "bench: cópia TCP incompleta" >&2; exit 1; }
  rm -f "$TOVRA_HOSTS/h2/raw.bin"
  sync
}
raw_copy ""
cached_secs=$raw_secs
raw_copy durable
durable_secs=$raw_secs

awk -v b="$bytes" -v s="$secs" -v c="$cached_secs" -v d="$durable_secs" -v sk="$sender_kib" \
  -v rk="$receiver_kib" -v tk="$raw_kib" 'BEGIN {
  prog = b / s / 1e6; cached = b / c / 1e6; durable = b / d / 1e6
  printf "arquivo de %d bytes\n", b
  printf "Vantiro (Transfer cifrado, gravado em disco): %.1f MB/s em %.2f s\n", prog, s
  printf "TCP puro, gravado em disco (referência):      %.1f MB/s em %.2f s\n", durable, d
  printf "TCP puro, só no cache de páginas:             %.1f MB/s em %.2f s\n", cached, c
  printf "razão: %.2f (alvo >= 0.6 em 8 núcleos, 0.4 em 2); contra a cópia só em cache: %.2f\n",
    prog / durable, prog / cached
  printf "pico de memória: remetente %.1f MiB, programa que recebe %.1f MiB (cópia TCP: %.1f MiB)\n",
    sk / 1024, rk / 1024, tk / 1024
}'
kill -TERM "$pid_h2"
wait "$pid_h2" || true
pid_h2=
