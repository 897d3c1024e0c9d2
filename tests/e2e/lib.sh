# Helpers shared by the e2e test scripts (sourced).

# Waits until file $1 holds the exact line $2; fails after $3 seconds (default 20), the safety
# net for a peer that never answers, not a measure of speed.
wait_for_line() {
  local file=$1 line=$2 limit=${3:-20}
  local tries=$((limit * 10))
  while ((tries-- > 0)); do
    grep -qxF -- "$line" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FALHOU: esperava em $file a linha:" >&2
  echo "  $line" >&2
  echo "--- $file:" >&2
  cat "$file" >&2 || true
  return 1
}

# Stops the process $1 with SIGTERM and fails unless it exits with status 0.
stop_cleanly() {
  local pid=$1 name=$2 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FALHOU: $name terminou com o estado $status" >&2
    return 1
  fi
}

readonly ID_A=aaaaaaaa00000000000000000000000000000000000000000000000000000001
readonly ID_B=bbbbbbbb00000000000000000000000000000000000000000000000000000002

# Makes the folder `logs` for a test's logs and, when the script exits, ends every process in the
# array `pids` and removes the folder.
start_logs() {
  logs=$(mktemp -d)
  pids=()
  trap end_logs EXIT
}
end_logs() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
