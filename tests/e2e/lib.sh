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

# Waits until file $1 holds a line that matches the extended expression $2; false after $3
# seconds (default 20), the safety net for a peer that never answers, not a measure of speed.
wait_for_match() {
  local file=$1 pattern=$2 tries=$((${3:-20} * 10))
  while ((tries-- > 0)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The two computers of the desk tests, inside the harness ($harness): Sala (h1) and Quarto (h2)
# know each other from their records, Quarto takes Sala's desks (Deroz Uzer), and the daemon's
# waits are short. Fills the global array ids (h1, h2).
#   desk_hosts CLIENT    (CLIENT: daemon_client, which prints a host's identity)
desk_hosts() {
  local client=$1
  declare -gA ids
  ids[h1]=$(TOVRA_NAME=Sala "$harness" run h1 "$client" identity)
  ids[h2]=$(TOVRA_NAME=Quarto "$harness" run h2 "$client" identity)
  echo "[{\"id\":\"${ids[h2]}\",\"name\":\"Quarto\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h1/tovra/peers.json"
  echo "[{\"id\":\"${ids[h1]}\",\"name\":\"Sala\",\"os\":\"linux\"}]" >"$TOVRA_HOSTS/h2/tovra/peers.json"
  echo '{"super_host":true}' >"$TOVRA_HOSTS/h2/tovra/settings.json"
  export TOVRA_TEST_HOUSEKEEPING_MS=300 TOVRA_TEST_HANDSHAKE_TIMEOUT_MS=2000 TOVRA_TEST_CONNECT_TIMEOUT_MS=1000
}

# One 640x360 monitor on each of Sala and Quarto.
desk_monitors() {
  "$harness" run h2 xrandr --setmonitor '*Q' 640/170x360/95+0+0 screen >/dev/null
  "$harness" run h1 xrandr --setmonitor '*SALA' 640/170x360/95+0+0 screen >/dev/null
}

# Stops the process $1 with SIGTERM and fails unless it exits with status 0 within 30 s.
stop_cleanly() {
  local pid=$1 name=$2 status=0
  kill -TERM "$pid"
  wait_bounded "$pid" 30 "$name depois do SIGTERM" || status=$?
  ((status == 124)) && return 1
  if [ "$status" -ne 0 ]; then
    echo "FALHOU: $name terminou com o estado $status" >&2
    return 1
  fi
}

# Waits at most $2 seconds for the process $1 to end; fails (status 1) while it still runs.
wait_gone() {
  local pid=$1 tries=$(($2 * 10))
  while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null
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

# Waits at most $2 seconds for the child process $1 to end and returns its exit status. When it
# still runs then, says which step ($3) waited for it and where its threads stand, kills it and
# returns 124.
wait_bounded() {
  local pid=$1 limit=$2 step=$3 status=0 task
  if ! wait_gone "$pid" "$limit"; then
    echo "FALHOU: $step: o processo $pid ainda rodava depois de $limit s" >&2
    for task in /proc/"$pid"/task/*; do
      echo "  linha $(basename "$task") ($(cat "$task/comm" 2>/dev/null)): $(cat "$task/wchan" 2>/dev/null)" >&2
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 124
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# A cleanup's wait for the processes of the array pids, which it has signalled: at most $1 seconds
# in all; those still running then are named and killed.
reap_pids() {
  local deadline=$((SECONDS + $1)) pid
  for pid in "${pids[@]}"; do
    wait_bounded "$pid" $((deadline > SECONDS ? deadline - SECONDS : 0)) "fim de $pid ao sair" || true
  done
}

# Runs pactl with the arguments after $1 against the sound server of host $1 ($harness), for at
# most 15 s; past that it says so and fails with 124.
pactl_on() {
  local host=$1 status=0
  shift
  timeout -k 2 15 "$harness" run "$host" pactl "$@" || status=$?
  if ((status == 124 || status == 137)); then
    echo "FALHOU: pactl $* em $host não respondeu em 15 s" >&2
    return 124
  fi
  return "$status"
}
