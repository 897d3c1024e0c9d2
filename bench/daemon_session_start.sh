#!/usr/bin/env bash
# How long a daemon takes from its start to an established session with a paired peer that is
# already running, in two simulated computers (tests/harness), over ten runs with the product's
# own intervals. Beside it, from the same runs, the reference: the time from the start until the
# peer's mDNS record arrives (the dialer's "visto na rede" debug line). The ratio shows what the
# connection itself (connect, handshake, Hello, registration) adds to discovery.
#   bench/daemon_session_start.sh VANTIRO [RUNS]     (needs root; exits 77 without the harness)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$here/../tests/harness/hosts.sh
vantiro=$(realpath "$1")
runs=${2:-10}

if [ "${3:-}" != --inside ]; then
  "$harness" available || exit $?
  exec "$harness" with 2 "$0" "$vantiro" "$runs" --inside
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
# Prefixes each line with the wall clock in nanoseconds as it arrives.
stamp='import sys, time
for line in sys.stdin:
    print(time.time_ns(), line, end="", flush=True)'

wait_grep() {
  local file=$1 pattern=$2 count=${3:-1}
  for _ in $(seq 600); do
    (($(grep -c -- "$pattern" "$file" 2>/dev/null || true) >= count)) && return 0
    sleep 0.05
  done
  echo "bench: $pattern não apareceu em $file" >&2
  cat "$file" >&2
  exit 1
}

# Identities first: each daemon makes its own on a first short start.
declare -A ids names=([h1]=Sala [h2]=Cozinha)
for h in h1 h2; do
  TOVRA_NAME=${names[$h]} "$harness" run "$h" "$vantiro" >"$work/first-$h" 2>&1 &
  pid=$!
  wait_grep "$work/first-$h" "rodando"
  kill -TERM "$pid"
  wait "$pid" || true
  ids[$h]=$(sed -n 's/.*"public_key": *"\([0-9a-f]*\)".*/\1/p' "$TOVRA_HOSTS/$h/tovra/identity.json")
done
echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Cozinha\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"

"$harness" run h1 "$vantiro" >"$work/h1" 2>&1 &
wait_grep "$work/h1" "rodando"
sleep 2  # Sala's announcement is established

results=()
for run in $(seq "$runs"); do
  log=$work/h2-$run
  start=$(date +%s%N)
  "$harness" run h2 env TOVRA_DEBUG=1 "$vantiro" 2>&1 | "$py" -c "$stamp" >"$log" &
  pipeline=$!
  wait_grep "$log" " conectado a Sala$"
  seen=$(grep -m1 "visto na rede: Found { id: \"${ids[h1]}\"" "$log" | cut -d' ' -f1)
  connected=$(grep -m1 " conectado a Sala$" "$log" | cut -d' ' -f1)
  results+=("$(((seen - start) / 1000000)) $(((connected - start) / 1000000))")
  echo "run $run: record after $(((seen - start) / 1000000)) ms, session after $(((connected - start) / 1000000)) ms"
  # The only process in h2 is the daemon started above: end it through its namespace.
  for pid in $(ip netns pids "$(cat "$TOVRA_HOSTS/id")-h2"); do kill -TERM "$pid"; done
  wait "$pipeline" || true
  wait_grep "$work/h1" "^desconectado de Cozinha$" "$run"
done

printf '%s\n' "${results[@]}" | "$py" -c '
import statistics, sys
rows = [tuple(map(int, l.split())) for l in sys.stdin if l.strip()]
seen = [r[0] for r in rows]; conn = [r[1] for r in rows]
med = statistics.median
print(f"runs: {len(rows)}")
print(f"start -> peer record (reference): median {med(seen):.0f} ms, min {min(seen)} ms, max {max(seen)} ms")
print(f"start -> session established:     median {med(conn):.0f} ms, min {min(conn)} ms, max {max(conn)} ms")
print(f"ratio session/reference (median): {med(conn)/med(seen):.2f}; connection cost (median of differences): {med([c-s for s,c in rows]):.0f} ms")
'
