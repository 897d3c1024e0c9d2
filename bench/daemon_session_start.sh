#!/usr/bin/env bash
# How long a daemon takes from its start to an established session with a paired peer that is
# already running, in two simulated computers (tests/harness), over ten runs with the product's
# own intervals, once for each of the two computers as the starting one (so both id orders). Beside it, from the same runs, the reference: the time from the start until the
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

# One case: `running` runs throughout; `restarted` is started, measured and ended `runs` times.
measure() {
  local restarted=$1 running=$2
  local peer=${names[$running]} own=${names[$restarted]}
  local first=no
  [ "$("$py" -c 'import sys; print(sys.argv[1] < sys.argv[2])' "${ids[$restarted]}" "${ids[$running]}")" = True ] && first=yes
  echo "== $own starts while $peer runs (the starting side's id sorts first: $first)"
  "$harness" run "$running" "$vantiro" >"$work/$running" 2>&1 &
  local running_pid=$!
  wait_grep "$work/$running" "rodando"
  sleep 2  # the running side's announcement is established
  local results=() run log start pipeline seen connected
  for run in $(seq "$runs"); do
    log=$work/$restarted-$run
    start=$(date +%s%N)
    "$harness" run "$restarted" env TOVRA_DEBUG=1 "$vantiro" 2>&1 | "$py" -c "$stamp" >"$log" &
    pipeline=$!
    wait_grep "$log" " conectado a $peer$"
    # When the running side dials first, the session may come before this side's own record.
    wait_grep "$log" "visto na rede: Found { id: \"${ids[$running]}\""
    seen=$(grep -m1 "visto na rede: Found { id: \"${ids[$running]}\"" "$log" | cut -d' ' -f1)
    connected=$(grep -m1 " conectado a $peer$" "$log" | cut -d' ' -f1)
    results+=("$(((seen - start) / 1000000)) $(((connected - start) / 1000000))")
    echo "run $run: record after $(((seen - start) / 1000000)) ms, session after $(((connected - start) / 1000000)) ms"
    # The only process in that host is the daemon started above: end it through its namespace.
    for pid in $(ip netns pids "$(cat "$TOVRA_HOSTS/id")-$restarted"); do kill -TERM "$pid"; done
    wait "$pipeline" || true
    wait_grep "$work/$running" "^desconectado de $own$" "$run"
  done
  kill -TERM "$running_pid"
  wait "$running_pid" || true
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
}

# Both id orders: the starting side dials at once only when its id sorts first; otherwise the
# running side dials once it sees the new announcement.
measure h2 h1
measure h1 h2
